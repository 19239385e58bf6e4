// Opening an iCloud session behind a reachability probe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "endpoints.h"
#include "icloud/icloud.h"

// Exactly one of the two is present. The error is "no_apple_id",
// "no_password", "no_internet" or the message text of a failure (which may be
// empty text).
struct api_result {
  std::unique_ptr<icloud_api> api;
  std::optional<std::string> error;
};

// True when a TCP connection to one of the probe endpoints can be opened.
bool has_internet();
// The probe behind has_internet: tries `endpoints` in order, each with its own
// `timeout_ms` for connecting (to every address its name resolves to, in
// turn); true at the first connection, which is closed at once without
// sending anything. Name resolution itself is not bounded.
bool probe_endpoints(const std::vector<probe_endpoint>& endpoints, long timeout_ms);
// Uses the given Apple ID and password when non-empty, else the saved ones.
// Never raises for a failure of opening the session; it becomes the error.
// `purpose` decides what opening may send (see session_purpose): `check`
// asks the service, `auth_interactive` may sign in and ask for a code, `list`
// and `play` go straight to Find My.
api_result make_api(const std::string& apple_id = "", const std::string& password = "",
                    session_purpose purpose = session_purpose::findmy);
