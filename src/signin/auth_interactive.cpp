// The `auth_interactive` command: login dialog, sign-in under a waiting
// window, and the verification code on the same session.
#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/account_store.h"
#include "account/keychain.h"
#include "account/open_api.h"
#include "commands.h"
#include "deadline.h"
#include "endpoints.h"
#include "failure.h"
#include "libs/loader.h"
#include "output.h"
#include "signin/dialogs.h"
#include "signin/window.h"

namespace {

// The ellipsis is U+2026, after a space.
const char opening_message[] =
    "Anmeldung bei iCloud l\u00E4uft \u2026\nDies kann einen Moment dauern.";
const char verifying_message[] = "Code wird \u00FCberpr\u00FCft \u2026";

const char cancelled_line[] = "error:Abgebrochen";

// One service step for the life of the object. Each gets the whole deadline
// of a command (the time the person spent in a dialog before it does not
// count) and the same last resort as `check`, `list` and `play`: when
// something no request timeout covers blocks it (a library file that never
// opens), the timeout answer comes at its deadline all the same.
class service_step {
 public:
  service_step() {
    long budget = endpoints().command_timeout_ms;
    start_service_deadline(budget);
    answer_at_deadline("error:Zeit\u00FCberschreitung", budget + DEADLINE_GRACE_MS);
  }
  ~service_step() { stop_answer_at_deadline(); }
  service_step(const service_step&) = delete;
  service_step& operator=(const service_step&) = delete;
};

// Two-step: fetches the trusted devices and sends the code to the first,
// under the waiting window, before the code window opens, so that the code
// the person then types is the one sent. The device the code went to (an
// empty record when there is none: nothing is sent), or absent when the user
// closed the window before the answer.
std::optional<json> send_two_step_code(const std::shared_ptr<icloud_api>& api) {
  service_step step;
  return tkui::show_waiting_dialog<json>(opening_message, [api] {
    std::vector<json> devices = api->trusted_device_list();
    if (devices.empty()) return json::object();
    api->send_code_to(devices.front());
    return devices.front();
  });
}

// Verifies `code` on the session that asked for it (a code counts only
// there); two-step, for the device it was sent to. Absent when the user
// closed the waiting window before the answer.
std::optional<bool> verify_code(const std::shared_ptr<icloud_api>& api, const json& device,
                                const std::string& code) {
  service_step step;
  if (api->two_factor_required()) {
    return tkui::show_waiting_dialog<bool>(
        verifying_message, [api, code] { return api->verify_two_factor_code(code); });
  }
  return tkui::show_waiting_dialog<bool>(
      verifying_message, [api, device, code] { return api->verify_two_step_code(device, code); });
}

// The code window's text-message offer, from what the sign-in read of the
// service's page. Each text gets a short deadline of its own (the person
// waits for it with the code window open); it runs while that window stays
// open, so no last resort is armed for it.
tkui::text_message_choice text_choice(const std::shared_ptr<icloud_api>& api) {
  text_message_offer offer = api->text_offer();
  tkui::text_message_choice choice{offer.numbers, offer.texted, nullptr, offer.notice};
  if (!choice.numbers.empty())
    choice.send = [api](size_t which) {
      service_endpoints ep = endpoints();
      start_service_deadline(std::min(ep.optional_request_timeout_ms, ep.command_timeout_ms));
      return api->send_text_code(which).refusal;
    };
  return choice;
}

// "ok" once the session file holds the verified session, so the next
// `check` finds it; a failure naming why otherwise.
std::string saved_line(const std::shared_ptr<icloud_api>& api) {
  service_step step;
  api->check_session_saved();
  return "ok";
}

// Everything from opening the session on; failures are the caller's.
std::string sign_in(const std::string& apple_id, const std::string& password,
                    const clipboard_marker& clipboard_at_login) {
  std::optional<opened_api> opened;
  {
    service_step step;
    opened = tkui::show_waiting_dialog<opened_api>(opening_message, [apple_id, password] {
      return make_api(session_purpose::sign_in, apple_id, password);
    });
  }
  // The window closed before the service answered: the job goes on in the
  // background until the process ends, and nothing is known about it.
  if (!opened) return cancelled_line;
  if (!opened->api) return "error:" + opened->error->text;

  // Shared with the workers: one that is left running after its window was
  // closed early must not lose the handle under its feet.
  std::shared_ptr<icloud_api> api = std::move(opened->api);
  if (!api->code_required()) return saved_line(api);

  json device = json::object();
  if (!api->two_factor_required()) {
    std::optional<json> sent_to = send_two_step_code(api);
    if (!sent_to) return cancelled_line;
    device = std::move(*sent_to);
  }
  std::optional<std::string> code = tkui::show_2fa_dialog(clipboard_at_login, text_choice(api));
  if (!code || code->empty()) return cancelled_line;
  std::optional<bool> verdict = verify_code(api, device, *code);
  if (!verdict) return cancelled_line;
  if (!*verdict) return "error:Ung\u00FCltiger Code";
  return saved_line(api);
}

}  // namespace

void cmd_auth_interactive() {
  {
    // Tcl and Tk are opened before the first window, with the same last
    // resort as each service step: a library file that never opens (a FIFO
    // the loader finds) ends the command at its deadline.
    answer_at_deadline("error:Zeit\u00FCberschreitung",
                       endpoints().command_timeout_ms + DEADLINE_GRACE_MS);
    libs::require(libs::library::tcl);
    libs::require(libs::library::tk);
    stop_answer_at_deadline();
  }
  tkui::login_result typed = tkui::show_login_dialog(load_apple_id());
  if (!typed.apple_id || !typed.password || typed.apple_id->empty() || typed.password->empty()) {
    print_line(cancelled_line);
    return;
  }
  // Stored before any attempt, so that what was typed stays even when the
  // sign-in then fails.
  save_apple_id(*typed.apple_id);
  save_password(*typed.apple_id, *typed.password);

  std::string line;
  try {
    line = sign_in(*typed.apple_id, *typed.password, typed.clipboard_at_confirm);
  } catch (const std::exception& e) {
    line = "error:" + failure_text(e);
  }
  print_line(line);
}
