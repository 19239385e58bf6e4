#include "account/open_api.h"

#include "account/account_store.h"
#include "account/keychain.h"
#include "account/probe.h"
#include "data_folder.h"
#include "reachability.h"

namespace {

opened_api absent(open_problem kind, std::string text) {
  return {nullptr, open_error{kind, std::move(text)}};
}

// Each kind of failure as `list`, `play` and `auth_interactive` name it.
std::string kind_text(failure_kind kind, const std::string& message) {
  switch (kind) {
    case failure_kind::needs_code:
      return "needs_auth";
    case failure_kind::login_failed:
    case failure_kind::other:
    case failure_kind::security_key:
    case failure_kind::managed_account:
    case failure_kind::no_findmy:
    case failure_kind::throttled:
    case failure_kind::account_locked:
      break;
  }
  return message;
}

opened_api failed(failure_kind kind, const std::string& message) {
  return absent(open_problem::failed, kind_text(kind, message));
}

opened_api open_session(session_purpose purpose, const std::string& apple_id,
                        const std::string& password) {
  std::string id = apple_id.empty() ? load_apple_id() : apple_id;
  if (id.empty()) return absent(open_problem::no_apple_id, "no_apple_id");
  // Not guarded: a keychain that can't be asked at all is no "no_password".
  std::optional<std::string> pw = password.empty() ? load_password(id) : std::optional(password);
  if (!pw || pw->empty()) return absent(open_problem::no_password, "no_password");
  // The interactive sign-in, where a person waits anyway, probes first. The
  // others probe beside the service connection, and its verdict counts only
  // while no connection to the service got through (make_api, failure_text).
  if (purpose == session_purpose::sign_in) {
    if (!has_internet()) return absent(open_problem::no_internet, "no_internet");
  } else {
    start_reachability_probe(has_internet);
  }
  try {
    return {open_icloud_api(id, *pw, SESSION_DIR, true, purpose), std::nullopt};
  } catch (const failure& e) {
    return failed(e.kind, e.what());
  } catch (const std::exception& e) {
    return failed(failure_kind::other, e.what());
  } catch (...) {
    return failed(failure_kind::other, "");
  }
}

// A failure with no connection to the service behind it (a connection that
// could not be opened, an answer from the saved session) is "no_internet"
// when the probe found the network down, as when the probe came first.
opened_api verdict_on(opened_api opened) {
  if (opened.error && opened.error->kind == open_problem::failed && network_down())
    return absent(open_problem::no_internet, "no_internet");
  return opened;
}

}  // namespace

opened_api make_api(session_purpose purpose, const std::string& apple_id,
                    const std::string& password) {
  opened_api opened = open_session(purpose, apple_id, password);
  if (!opened.api || purpose == session_purpose::sign_in) return verdict_on(std::move(opened));
  bool needs_code = true;
  try {
    needs_code = opened.api->code_required();
  } catch (...) {
    // A session whose state can't be read is no usable session.
  }
  if (needs_code) return verdict_on(failed(failure_kind::needs_code, ""));
  return opened;
}

const char* check_answer(const opened_api& opened) {
  if (!opened.error) return "ok";
  if (opened.error->kind == open_problem::no_internet) return "no_internet";
  return CHECK_FAILED;
}

std::string open_error_reason(const open_error& error) {
  return error.text.empty() ? "not_authenticated" : error.text;
}

std::string failure_text(const std::exception& e) {
  if (network_down()) return "no_internet";
  if (auto f = dynamic_cast<const failure*>(&e)) return kind_text(f->kind, f->what());
  return e.what();
}
