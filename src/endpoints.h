// Where the program talks to: the iCloud service and the reachability probe.
// The shipped binary links endpoints_release.cpp; pingolo-sandbox links
// endpoints_sandbox.cpp, which points everything at a local simulator.
#pragma once

#include <string>
#include <vector>

struct probe_endpoint {
  std::string host;  // a host name or a numeric address
  int port;
};

struct service_endpoints {
  std::string auth_url;    // identity service, ".../appleauth/auth"
  std::string setup_url;   // setup service, ".../setup/ws/1"
  std::string web_origin;  // sent as Origin; Referer is this plus "/"
  // iCloud in China mainland: its own setup host and web app (the identity
  // service is the same).
  std::string cn_setup_url;
  std::string cn_web_origin;
  std::string widget_key;             // public OAuth client id of the web app
  std::vector<probe_endpoint> probe;  // tried in order by has_internet
  long probe_timeout_ms;
  long connect_timeout_ms;
  long request_timeout_ms;
  // The requests a sign-in can do without (the sign-in page read for the
  // text-message offer, each text asked for): they must not cost the steps
  // that matter their time.
  long optional_request_timeout_ms;
  // The service work of one command ends within this (start_service_deadline).
  long command_timeout_ms;
  bool allow_http;  // only the sandbox speaks plain HTTP (to loopback)
  // The hosts (with their subdomains) a saved service URL may point to.
  std::vector<std::string> service_domains;
};

// Read once per call; cheap. Never fails.
service_endpoints endpoints();
