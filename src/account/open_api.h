// Opening the iCloud client for a command, behind the reachability probe.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "icloud/icloud.h"

// Why no client came out of opening; `none` when one did.
enum class open_problem {
  none,
  no_apple_id,   // no saved Apple ID
  no_password,   // none in the keychain for it
  no_internet,   // the reachability probe found no endpoint
  needs_code,    // the account waits for a verification code
  failed,        // opening raised a failure: its text (may be empty)
};

struct opened_api {
  std::unique_ptr<icloud_api> api;  // set exactly when `problem` is none
  open_problem problem = open_problem::none;
  std::string message;  // the failure's text, for `failed`
};

// Uses the given Apple ID and password when non-empty, else the saved ones.
// Never raises for a failure of opening the session; it becomes the problem.
// `purpose` decides what opening may send (see session_purpose): `check`
// asks the service, `auth_interactive` may sign in and ask for a code, `list`
// and `play` go straight to Find My. Never gives needs_code: the caller
// decides whether a pending verification is a problem.
opened_api open_api(const std::string& apple_id, const std::string& password,
                    session_purpose purpose);

// What `check`, `list` and `play` work with: the saved Apple ID and password,
// opened for `purpose`, and the account verified (a session that waits for a
// code gives needs_code, as does one whose state can't be read).
opened_api open_verified_api(session_purpose purpose);

// The problem as the commands name it: "no_apple_id", "no_password",
// "no_internet", "needs_auth", or the failure's text (empty text included).
std::string problem_text(const opened_api& opened);

// open_api as a pair, exactly one of the two present. The error is
// "no_apple_id", "no_password", "no_internet" or the message text of a
// failure (which may be empty text).
struct api_result {
  std::unique_ptr<icloud_api> api;
  std::optional<std::string> error;
};
api_result make_api(const std::string& apple_id, const std::string& password,
                    session_purpose purpose);
