// The library files the build chose and the Homebrew formulas that provide
// them (PINGOLO_LIB* compile definitions, set in
// CMakeLists.txt); included by names_release.cpp and names_sandbox.cpp only.
#pragma once

#include "libs/loader.h"

namespace libs {

inline const char* built_library_file(library lib) {
  switch (lib) {
    case library::curl:
      return PINGOLO_LIBCURL;
    case library::crypto:
      return PINGOLO_LIBCRYPTO;
    case library::secret:
      return PINGOLO_LIBSECRET;
    case library::tcl:
      return PINGOLO_LIBTCL;
    case library::tk:
      return PINGOLO_LIBTK;
  }
  return "";
}

inline const char* built_library_formula(library lib) {
  switch (lib) {
    case library::curl:
      return PINGOLO_LIBCURL_FORMULA;
    case library::crypto:
      return PINGOLO_LIBCRYPTO_FORMULA;
    case library::secret:
      return PINGOLO_LIBSECRET_FORMULA;
    case library::tcl:
      return PINGOLO_LIBTCL_FORMULA;
    case library::tk:
      return PINGOLO_LIBTK_FORMULA;
  }
  return "";
}

}  // namespace libs
