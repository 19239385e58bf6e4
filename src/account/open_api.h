// Opening the iCloud client for a command, behind the reachability probe, and
// the one place where each outcome becomes each command's answer.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "failure.h"
#include "icloud/icloud.h"

// Why no client came out of opening; `none` when one did.
enum class open_problem {
  none,
  no_apple_id,  // no saved Apple ID
  no_password,  // none in the keychain for it
  no_internet,  // the reachability probe found no endpoint
  failed,       // opening raised a failure: its kind and text (may be empty)
};

struct opened_api {
  std::unique_ptr<icloud_api> api;  // set exactly when `problem` is none
  open_problem problem = open_problem::none;
  failure_kind kind = failure_kind::other;  // for `failed`
  std::string message;                      // the failure's text, for `failed`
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
// code gives a needs_code failure, as does one whose state can't be read).
opened_api open_verified_api(session_purpose purpose);

// The answers. `check` answers "no_internet" when the network is down,
// "needs_auth" for every other problem (a throttled sign-in included: the
// interactive sign-in then shows why). `list`, `play` and
// `auth_interactive` answer with a text: "no_apple_id", "no_password",
// "no_internet", "needs_auth" while a code is awaited, the login-failed text
// for a rejected password, otherwise the failure's own text (empty text
// included).
const char* check_answer(const opened_api& opened);
std::string problem_text(const opened_api& opened);
// The text for a failure raised while a command works with an opened client.
std::string failure_text(const std::exception& e);

// The answer to a rejected Apple ID or password.
inline const char* const LOGIN_FAILED_TEXT = "Falsches Passwort oder unbekannte Apple-ID";

// open_api as a pair, exactly one of the two present. The error is
// problem_text of the problem.
struct api_result {
  std::unique_ptr<icloud_api> api;
  std::optional<std::string> error;
};
api_result make_api(const std::string& apple_id, const std::string& password,
                    session_purpose purpose);
