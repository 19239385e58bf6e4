// The library files the build chose (PINGOLO_LIB* compile definitions, set in
// CMakeLists.txt); included by names_release.cpp and names_sandbox.cpp only.
#pragma once

#include "libs/loader.h"

namespace libs {

inline const char* built_library_file(library lib) {
  switch (lib) {
    case library::curl: return PINGOLO_LIBCURL;
    case library::crypto: return PINGOLO_LIBCRYPTO;
    case library::secret: return PINGOLO_LIBSECRET;
    case library::tcl: return PINGOLO_LIBTCL;
    case library::tk: return PINGOLO_LIBTK;
  }
  return "";
}

}  // namespace libs
