// The libraries that only some commands need — libcurl, libcrypto, libsecret,
// Tcl and Tk — are not linked: they are opened on first use, so `apple_id`
// and the filters start without them and run even where one is missing.
//
// For libcurl, libcrypto and libsecret, a stub file per library defines the
// functions the program calls, with their C names and the headers' types;
// each stub finds the real function on its first call and hands the call on.
// Callers use the libraries' APIs as if they were linked. Tcl and Tk are
// reached through their own stubs tables (see signin/tk.cpp).
//
// A library (or one of its functions) that can't be loaded ends the program
// with status 1 and one line on standard error naming it, after flushing
// what was printed: no command turns a broken installation into an answer
// that looks like a service's one.
#pragma once

#include <string>

namespace libs {

enum class library { curl, crypto, secret, tcl, tk };

// The file handed to the dynamic loader for `lib`: fixed by the build (a
// soname on Linux, a path on macOS); pingolo-sandbox lets the environment
// override it (names_sandbox.cpp).
const char* library_file(library lib);

// The Homebrew formula that provides that file ("openssl@3", "tcl-tk@8"), or
// "" when it is none's (the system's curl, Linux); named in the line about a
// library that can't be loaded.
const char* library_formula(library lib);

// Opens `file` for the rest of the run, or gives null and the loader's
// reason in `why`.
void* open_library(const char* file, std::string& why);

// The handle of `lib`, opened on the first call from any thread; ends the
// program when it can't be opened.
void* require(library lib);

// The address of `name` in `lib` or in a library it depends on; ends the
// program when it isn't there.
void* require_symbol(library lib, const char* name);

template <class Function>
Function require_function(library lib, const char* name) {
  return reinterpret_cast<Function>(require_symbol(lib, name));
}

}  // namespace libs

// Inside a stub: the real function `name` of `lib`, looked up once per run.
#define PINGOLO_REAL(lib, name)                                                       \
  ([] {                                                                               \
    static const auto real = ::libs::require_function<decltype(&::name)>(lib, #name); \
    return real;                                                                      \
  }())
