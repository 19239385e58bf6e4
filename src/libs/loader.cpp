#include "libs/loader.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "text.h"

namespace libs {

namespace {

constexpr size_t library_count = static_cast<size_t>(library::tk) + 1;

[[noreturn]] void give_up(library lib, const std::string& why) {
  std::fflush(stdout);
  // On a Mac, with what installs it: "…; installieren mit: brew install tcl-tk@8".
  std::string remedy = library_formula(lib);
  if (!remedy.empty()) remedy = "; installieren mit: brew install " + remedy;
  // A name from the environment may hold any bytes; the diagnostic stays one line.
  std::fprintf(stderr, "pingolo: %s kann nicht geladen werden (%s)%s\n",
               one_line(library_file(lib)).c_str(), one_line(why).c_str(), remedy.c_str());
  std::fflush(stderr);
  // Not an exception: callers catch failures of the service and print them
  // as answers; this one must not pass for such an answer. The sign-in
  // worker may get here too, with windows open on the main thread.
  std::_Exit(1);
}

std::string loader_error(const char* fallback) {
  const char* e = dlerror();
  return e ? e : fallback;
}

}  // namespace

void* open_library(const char* file, std::string& why) {
  // A path that leads to something other than a regular file is refused:
  // opening a FIFO or a device may block forever. A path that leads nowhere
  // is for the loader to decide: since macOS 11 the system's libraries
  // (/usr/lib/libcurl.4.dylib) live only in the loader's shared cache, not
  // as files. A bare name is for the loader to search; the command's
  // deadline bounds that.
  if (std::strchr(file, '/')) {
    struct stat st;
    if (stat(file, &st) == 0 && !S_ISREG(st.st_mode)) {
      why = "keine regul\u00e4re Datei";
      return nullptr;
    }
  }
  // Local: the libraries' symbols stay out of the global scope, so nothing
  // opened later binds to them by accident. Now: a missing function shows
  // at the first call into the library, not in the middle of a request.
  void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!handle) why = loader_error("unbekannter Fehler");
  return handle;
}

void* require(library lib) {
  static std::array<std::once_flag, library_count> once;
  static std::array<void*, library_count> handles{};
  auto i = static_cast<size_t>(lib);
  std::call_once(once[i], [lib, i] {
    std::string why;
    handles[i] = open_library(library_file(lib), why);
    if (!handles[i]) give_up(lib, why);
  });
  return handles[i];
}

void* require_symbol(library lib, const char* name) {
  void* handle = require(lib);
  dlerror();
  void* address = dlsym(handle, name);
  if (!address) give_up(lib, loader_error(name));
  return address;
}

}  // namespace libs
