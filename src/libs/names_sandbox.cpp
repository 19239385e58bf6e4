// pingolo-sandbox: the library files of the build, each replaceable through
// the environment (PINGOLO_SANDBOX_LIBCURL, …_LIBCRYPTO, …_LIBSECRET,
// …_LIBTCL, …_LIBTK), so tests can take one library away from one run; the
// formula named for a missing one stays the build's.
#include <cstdlib>

#include "libs/names.h"

const char* libs::library_file(library lib) {
  const char* variable = "";
  switch (lib) {
    case library::curl:
      variable = "PINGOLO_SANDBOX_LIBCURL";
      break;
    case library::crypto:
      variable = "PINGOLO_SANDBOX_LIBCRYPTO";
      break;
    case library::secret:
      variable = "PINGOLO_SANDBOX_LIBSECRET";
      break;
    case library::tcl:
      variable = "PINGOLO_SANDBOX_LIBTCL";
      break;
    case library::tk:
      variable = "PINGOLO_SANDBOX_LIBTK";
      break;
  }
  if (const char* file = std::getenv(variable); file && *file) return file;
  return built_library_file(lib);
}

const char* libs::library_formula(library lib) {
  return built_library_formula(lib);
}
