// One libcurl easy handle for all requests of a session, so connections are
// reused (one per host). HTTPS only (plain HTTP only where the endpoints allow
// it), certificate checks on, no redirects followed, a connect and a total
// timeout per request, cookies kept in memory. Not thread-safe: one thread at a
// time, which may change.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

struct http_response {
  long status = 0;
  std::string body;
  // Header names in lower case; for a repeated header, the last value.
  std::map<std::string, std::string> headers;

  std::string header(const std::string& lower_name) const;
};

struct http_settings {
  long connect_timeout_ms;
  long request_timeout_ms;
  bool allow_http;
};

class http_client {
 public:
  // The first client of the process also sets libcurl up globally. A failure
  // when libcurl does not start.
  explicit http_client(const http_settings& settings);
  ~http_client();
  http_client(const http_client&) = delete;
  http_client& operator=(const http_client&) = delete;

  // Sends one request and returns whatever status came back. A request that
  // gets no answer raises a failure: "Zeitüberschreitung <step>" for a
  // timeout (its own or the service deadline's), "iCloud nicht erreichbar: <reason>" otherwise.
  // `step` names the request for the user, e.g. "bei der Anmeldung". A body, when given, is sent
  // even if empty. A connection that gets through tells reachability.h so; one being opened is
  // never given up for the reachability probe's verdict: it has its connect timeout, whichever
  // comes first. A `timeout_ms` above 0 shortens this request's timeouts to it.
  http_response send(const std::string& method, const std::string& url,
                     const std::vector<std::string>& headers,
                     const std::optional<std::string>& body, const std::string& step,
                     long timeout_ms = 0);

  // The cookie store as lines of the Netscape cookie file format, values byte
  // for byte, session cookies included.
  std::vector<std::string> cookies() const;
  // Adds cookies given as such lines.
  void add_cookies(const std::vector<std::string>& lines);

  // Connections opened so far by this handle.
  long connections_opened() const { return connects_; }

 private:
  void* curl_;   // CURL*, kept out of the header
  void* multi_;  // CURLM*: runs the transfers and keeps their connections
  http_settings settings_;
  char error_[256];
  long connects_ = 0;
};
