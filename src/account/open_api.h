// Opening the iCloud client for a command, with the reachability probe's
// verdict, and the one place where each outcome becomes each command's answer.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "failure.h"
#include "icloud/icloud.h"

// Why no client came out of opening.
enum class open_problem {
  no_apple_id,  // no saved Apple ID
  no_password,  // none in the keychain for it
  no_internet,  // the reachability probe found no endpoint, and no connection got through
  failed,       // opening raised a failure (a session that waits for a code included)
};

// The error of opening: its kind, and the text that `list`, `play` and
// `auth_interactive` answer with: "no_apple_id", "no_password",
// "no_internet", "needs_auth" while a code is awaited, otherwise the
// failure's own text (empty text included; for a rejected Apple ID or
// password "Falsches Passwort oder unbekannte Apple-ID").
struct open_error {
  open_problem kind = open_problem::failed;
  std::string text;
};

// The outcome of opening: the client, or none and the error.
struct opened_api {
  std::unique_ptr<icloud_api> api;  // set exactly when `error` is absent
  std::optional<open_error> error;
};

// The one way a command opens the client: for `purpose`, with the given
// Apple ID and password when non-empty, else the saved ones. Never raises for
// a failure of opening the session; it becomes the error. `purpose` decides
// what opening may send (see session_purpose): `check` asks the service,
// `list` and `play` go straight to Find My, and these three want the account
// verified: a session that waits for a code gives a needs_code failure (as
// does one whose state can't be read). `auth_interactive` may sign in and
// ask for a code; a pending verification is then its to settle.
// The network: `auth_interactive` runs the reachability probe first, as
// ever; the other three run it beside the connection to the service
// (reachability.h), so a working network costs one connection wait. Its
// verdict counts only while no connection to the service got through; then
// "no_internet" stands for the answer when the probe found no endpoint.
opened_api make_api(session_purpose purpose, const std::string& apple_id = "",
                    const std::string& password = "");

// `check`'s answer: "ok" with a client, "no_internet" when the network is
// down, "needs_auth" for every other error (a throttled sign-in included:
// the interactive sign-in then shows why).
const char* check_answer(const opened_api& opened);
// `check`'s answer to every error but a network found down.
inline const char* const CHECK_FAILED = "needs_auth";
// What `list` and `play` name as the reason of an opening error: its text,
// "not_authenticated" when it has none.
std::string open_error_reason(const open_error& error);
// The text for a failure raised while a command works with an opened client:
// "no_internet" when no connection to the service got through and the probe
// found the network down (the first request of `list` and `play` comes after
// opening).
std::string failure_text(const std::exception& e);
