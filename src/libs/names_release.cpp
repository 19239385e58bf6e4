// pingolo: the library files fixed by the build, nothing else.
#include "libs/names.h"

const char* libs::library_file(library lib) {
  return built_library_file(lib);
}

const char* libs::library_formula(library lib) {
  return built_library_formula(lib);
}
