// pingolo-sandbox: the service is a local simulator whose base URL comes from
// PINGOLO_SANDBOX_URL (for example http://127.0.0.1:40123), and the setup
// service of iCloud in China mainland from PINGOLO_SANDBOX_CN_URL. The probe
// then connects to localhost and 127.0.0.1 on the first one's port. Without a
// variable the sandbox points at a closed loopback port, so it can never reach
// a real host.
// PINGOLO_SANDBOX_TIMEOUT_MS sets the request timeout (and caps the short one
// of the optional requests, 10 s otherwise) and
// PINGOLO_SANDBOX_DEADLINE_MS the deadline of a command's service work.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "endpoints.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string host_of(const std::string& url) {
  auto scheme = url.find("://");
  auto start = scheme == std::string::npos ? 0 : scheme + 3;
  auto end = url.find_first_of(":/", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A base URL without trailing slashes; a closed loopback port when unset.
std::string base_url(const char* name) {
  std::string base = env(name);
  if (base.empty()) base = "http://127.0.0.1:9";
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

int port_of(const std::string& url) {
  auto scheme = url.find("://");
  auto host_start = scheme == std::string::npos ? 0 : scheme + 3;
  auto colon = url.find(':', host_start);
  if (colon == std::string::npos) return url.rfind("https", 0) == 0 ? 443 : 80;
  return std::atoi(url.c_str() + colon + 1);
}

}  // namespace

service_endpoints endpoints() {
  std::string base = base_url("PINGOLO_SANDBOX_URL");
  long timeout_ms = 20000;
  if (auto t = env("PINGOLO_SANDBOX_TIMEOUT_MS"); !t.empty() && std::atol(t.c_str()) > 0)
    timeout_ms = std::atol(t.c_str());
  long deadline_ms = 60000;
  if (auto t = env("PINGOLO_SANDBOX_DEADLINE_MS"); !t.empty() && std::atol(t.c_str()) > 0)
    deadline_ms = std::atol(t.c_str());
  int port = port_of(base);
  return {
      .auth_url = base + "/appleauth/auth",
      .setup_url = base + "/setup/ws/1",
      .web_origin = "https://www.icloud.com",
      .cn_setup_url = base_url("PINGOLO_SANDBOX_CN_URL") + "/setup/ws/1",
      .cn_web_origin = "https://www.icloud.com.cn",
      .widget_key = "d39ba9916b7251055b22c7f910e2ea796ee65e98b2ddecea8f5dde8d9d1a815d",
      .probe = {{"localhost", port}, {"127.0.0.1", port}},
      .probe_timeout_ms = 3000,
      .connect_timeout_ms = 3000,
      .request_timeout_ms = timeout_ms,
      .optional_request_timeout_ms = std::min(10000L, timeout_ms),
      .command_timeout_ms = deadline_ms,
      .allow_http = true,
      // The simulators' hosts; each serves Find My from a port of its own.
      .service_domains = {host_of(base), host_of(base_url("PINGOLO_SANDBOX_CN_URL"))},
  };
}
