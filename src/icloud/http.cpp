#include "icloud/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "deadline.h"
#include "failure.h"
#include "reachability.h"
#include "text.h"

namespace {

// A browser-like agent: the service treats unknown agents with suspicion, and
// Apple's edges have begun to refuse stale client identities. A current
// desktop Safari on macOS 26 (which keeps the frozen "Intel Mac OS X 10_15_7"
// platform token), chosen 2027-01-03: renew it when Safari moves on.
const char* const USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/26.2 Safari/605.1.15";

// No answer of the service comes near this; a larger one is not what we asked for.
constexpr size_t MAX_BODY = 16 * 1024 * 1024;

struct transfer {
  http_response* response;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t n = size * count;
  if (t->response->body.size() + n > MAX_BODY) {
    t->too_large = true;
    return 0;
  }
  t->response->body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t n = size * count;
  std::string line(data, n);
  // Each response (1xx, the final one) starts with its status line; keep only
  // the headers of the last.
  if (line.rfind("HTTP/", 0) == 0) {
    t->response->headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string::npos)
    t->response->headers[ascii_lower(trimmed_ascii(line.substr(0, colon)))] =
        trimmed_ascii(line.substr(colon + 1));
  return n;
}

struct slist_free {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

CURL* handle(void* p) {
  return static_cast<CURL*>(p);
}

// Whether the transfer has a TCP connection to its host (or proxy) yet.
bool connected(CURL* c) {
  curl_off_t us = 0;
  return curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &us) == CURLE_OK && us > 0;
}

// One transfer on `multi`, which keeps the connections for the next. The
// reachability probe never cuts it short: a connection being opened gets its
// whole connect timeout, and what the run answers must not hang on whether
// the probe or the connection was the faster thread.
CURLcode perform(CURLM* multi, CURL* c) {
  if (curl_multi_add_handle(multi, c) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (!running) {
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left))
        if (m->msg == CURLMSG_DONE && m->easy_handle == c) rc = m->data.result;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(multi, c);
  return rc;
}

// libcurl's global set-up, once per process, before the first handle.
void global_init() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] {
    rc = curl_global_init(CURL_GLOBAL_ALL);
    // With CURLOPT_NOSIGNAL, libcurl leaves SIGPIPE to the program; a
    // connection closed under us must be an error, not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
  });
  if (rc != CURLE_OK) throw failure("iCloud nicht erreichbar: libcurl startet nicht");
}

CURL* new_easy_handle() {
  global_init();
  return curl_easy_init();
}

}  // namespace

std::string http_response::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

http_client::http_client(const http_settings& settings)
    : curl_(new_easy_handle()), multi_(curl_multi_init()), settings_(settings) {
  if (!curl_ || !multi_) {
    if (curl_) curl_easy_cleanup(handle(curl_));
    if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
    throw failure("iCloud nicht erreichbar: libcurl startet nicht");
  }
  CURL* c = handle(curl_);
  error_[0] = '\0';
  const char* protocols = settings.allow_http ? "http,https" : "https";
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_);
  if (curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols) != CURLE_OK) {
    curl_easy_cleanup(c);
    curl_multi_cleanup(static_cast<CURLM*>(multi_));
    throw failure("iCloud nicht erreichbar: libcurl ohne HTTPS");
  }
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, USER_AGENT);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  // HTTP/1.1: connection coalescing under HTTP/2 is one reported cause of 421
  // answers from the setup service.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");  // cookie engine on, in memory only
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  // A transfer given up while its name look-up still runs leaves that look-up
  // behind instead of waiting for it (libcurl 7.87 and later; older ones
  // wait).
#if LIBCURL_VERSION_NUM >= 0x075700
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
#endif
}

http_client::~http_client() {
  curl_easy_cleanup(handle(curl_));
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

http_response http_client::send(const std::string& method, const std::string& url,
                                const std::vector<std::string>& headers,
                                const std::optional<std::string>& body, const std::string& step,
                                long timeout_ms) {
  CURL* c = handle(curl_);
  http_response response;
  transfer t{&response};

  // Each request gets its own timeouts, but none reaches past the deadline
  // (deadline.h).
  long connect_ms = settings_.connect_timeout_ms;
  long request_ms = settings_.request_timeout_ms;
  if (timeout_ms > 0) {
    connect_ms = std::min(connect_ms, timeout_ms);
    request_ms = std::min(request_ms, timeout_ms);
  }
  if (auto left = service_time_left_ms()) {
    if (*left <= 0) throw failure("Zeitüberschreitung " + step);
    connect_ms = std::min(connect_ms, *left);
    request_ms = std::min(request_ms, *left);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request_ms);

  std::unique_ptr<curl_slist, slist_free> list;
  for (const auto& h : headers) {
    curl_slist* next = curl_slist_append(list.get(), h.c_str());
    if (!next) throw failure("Kein Speicher");
    list.release();
    list.reset(next);
  }
  curl_slist* next = curl_slist_append(list.get(), "Expect:");
  if (!next) throw failure("Kein Speicher");
  list.release();
  list.reset(next);

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  if (body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body->c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method == "POST" ? nullptr : method.c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method == "GET" ? nullptr : method.c_str());
  }

  CURLcode rc = perform(static_cast<CURLM*>(multi_), c);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  long connects = 0;
  if (curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK) connects_ += connects;
  // Once a connection got through, the network is up, and what goes wrong
  // later is the service's to answer for.
  if (rc == CURLE_OK || connected(c)) note_service_reached();

  if (t.too_large) throw failure("Unerwartete Antwort von iCloud (zu groß)");
  if (rc == CURLE_OPERATION_TIMEDOUT) throw failure("Zeitüberschreitung " + step);
  if (rc != CURLE_OK) {
    std::string reason = error_[0] ? error_ : curl_easy_strerror(rc);
    throw failure("iCloud nicht erreichbar: " + reason);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

std::vector<std::string> http_client::cookies() const {
  curl_slist* list = nullptr;
  std::vector<std::string> out;
  if (curl_easy_getinfo(handle(curl_), CURLINFO_COOKIELIST, &list) != CURLE_OK) return out;
  for (curl_slist* l = list; l; l = l->next) out.emplace_back(l->data);
  curl_slist_free_all(list);
  return out;
}

void http_client::add_cookies(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    // Only cookie-file lines: they hold tabs, which none of libcurl's command
    // words ("ALL", "FLUSH", …) nor a Set-Cookie form does.
    if (line.find('\t') == std::string::npos || line.find_first_of("\r\n") != std::string::npos)
      continue;
    curl_easy_setopt(handle(curl_), CURLOPT_COOKIELIST, line.c_str());
  }
}
