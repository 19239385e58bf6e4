// libcurl, opened on first use: the functions the program calls, each handing
// the call to the real one (see loader.h).
#include <curl/curl.h>

#include <cstdarg>

#include "libs/loader.h"

namespace {

constexpr auto lib = libs::library::curl;

using any_function = void (*)();

}  // namespace

// curl.h declares setopt and getinfo with an enum just before the "...".
// Every ABI this builds for passes that enum as an int, which is all va_start
// relies on (libcurl itself does the same in C); clang warns about the
// pattern in general.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) {
  return PINGOLO_REAL(lib, curl_global_init)(flags);
}

CURL* curl_easy_init() {
  return PINGOLO_REAL(lib, curl_easy_init)();
}

void curl_easy_cleanup(CURL* handle) {
  PINGOLO_REAL(lib, curl_easy_cleanup)(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  return PINGOLO_REAL(lib, curl_easy_strerror)(code);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return PINGOLO_REAL(lib, curl_slist_append)(list, text);
}

void curl_slist_free_all(curl_slist* list) {
  PINGOLO_REAL(lib, curl_slist_free_all)(list);
}

CURLM* curl_multi_init() {
  return PINGOLO_REAL(lib, curl_multi_init)();
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  return PINGOLO_REAL(lib, curl_multi_cleanup)(multi);
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  return PINGOLO_REAL(lib, curl_multi_add_handle)(multi, handle);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  return PINGOLO_REAL(lib, curl_multi_remove_handle)(multi, handle);
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return PINGOLO_REAL(lib, curl_multi_perform)(multi, running);
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd* extra, unsigned extra_count, int timeout_ms,
                          int* ready) {
  return PINGOLO_REAL(lib, curl_multi_poll)(multi, extra, extra_count, timeout_ms, ready);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  return PINGOLO_REAL(lib, curl_multi_info_read)(multi, left);
}

// The option's number tells the type of its one argument, in ranges that
// curl.h fixes (CURLOPTTYPE_*), so every option present or future is
// forwarded as what it is.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  auto real = PINGOLO_REAL(lib, curl_easy_setopt);
  va_list args;
  va_start(args, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT)
    rc = real(handle, option, va_arg(args, long));
  else if (option < CURLOPTTYPE_FUNCTIONPOINT)
    rc = real(handle, option, va_arg(args, void*));
  else if (option < CURLOPTTYPE_OFF_T)
    rc = real(handle, option, va_arg(args, any_function));
  else if (option < CURLOPTTYPE_BLOB)
    rc = real(handle, option, va_arg(args, curl_off_t));
  else
    rc = real(handle, option, va_arg(args, void*));  // struct curl_blob*
  va_end(args);
  return rc;
}

// Every CURLINFO_* takes a pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return PINGOLO_REAL(lib, curl_easy_getinfo)(handle, info, out);
}

}  // extern "C"
