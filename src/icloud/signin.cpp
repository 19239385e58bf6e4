// Sign-in policy: opening a session for its purpose (resume, or a password
// sign-in by SRP and accountLogin), mending a session Find My refused, and
// the code steps of two-factor and two-step verification.
#include "icloud/signin.h"

#include <algorithm>
#include <chrono>

#include "deadline.h"
#include "failure.h"
#include "icloud/srp.h"
#include "icloud/wire.h"
#include "text.h"

namespace {

// A text member the answer can't do without.
std::string required_text(const json& answer, const char* name) {
  const json* member = find_member(answer, name);
  if (!member || !member->is_string())
    throw failure("Unerwartete Antwort von iCloud (Feld " + std::string(name) + " fehlt)");
  return member->get<std::string>();
}

// The first code of an identity refusal; empty when it has none.
std::string service_error_code(const http_response& r) {
  std::optional<json> body = object_body(r);
  std::vector<std::string> codes = body ? service_error_codes(*body) : std::vector<std::string>();
  return codes.empty() ? "" : codes.front();
}

// A 403 names its reason by its code, never by the status alone: the account
// locked for security reasons (until its owner unlocks it), or a managed
// Apple ID that has to sign in through its organisation.
const char* const LOCK_CODES[] = {"-20209"};
const char* const FEDERATED_CODE = "-22320";

// The identity service refused a sign-in step with `r` (not 401, which the
// caller judges: it may be worth one more exchange). A lock is marked in the
// saved session.
[[noreturn]] void sign_in_refused(icloud_connection& s, const http_response& r) {
  if (r.status == 403) {
    std::string code = service_error_code(r);
    if (code == FEDERATED_CODE)
      throw failure(
          "Diese Apple-ID wird von einer Organisation verwaltet; Pingolo kann sie nicht "
          "verwenden",
          failure_kind::managed_account);
    for (const char* lock : LOCK_CODES)
      if (code == lock) s.account_locked();
  }
  if (r.status == 412)
    throw failure("Apple-ID muss zuerst im Browser aktualisiert werden (HTTP 412)");
  unexpected_status(r.status);
}

// One SRP exchange (signin/init, signin/complete). Returns the status of
// complete: 200 trusted, 409 second factor needed, 401 proof rejected.
// `ambiguous` is set when B or S had a leading zero byte, the one case in
// which the service's hashing is not known.
long srp_exchange(icloud_connection& s, const std::string& password, bool& ambiguous) {
  srp_params p = icloud_srp_params();
  std::string a = srp_new_secret(p);
  json init = {{"a", base64_encode(srp_public(p, a))},
               {"accountName", s.account_name()},
               {"protocols", {"s2k", "s2k_fo"}}};
  http_response r = s.identity("POST", "/signin/init", body_text(init), STEP_SIGNIN);
  // The identity service takes sign-ins again (a 503 has raised by now).
  s.clear_throttled();
  if (r.status != 200) sign_in_refused(s, r);
  json answer = json_object_body(r);
  if (!answer.contains("iteration") || !answer["iteration"].is_number_integer())
    throw failure("Unerwartete Antwort von iCloud (Feld iteration fehlt)");
  long long iterations = answer["iteration"].get<long long>();
  if (iterations <= 0 || iterations > 10'000'000)
    throw failure("Unerwartete Antwort von iCloud (Feld iteration ungültig)");
  // Byte for byte: a salt that begins with a zero byte must keep it.
  std::string salt = base64_decode(required_text(answer, "salt"));
  std::string B = base64_decode(required_text(answer, "b"));
  std::string protocol = required_text(answer, "protocol");
  std::string c = required_text(answer, "c");

  std::string P = srp_password(password, protocol, salt, static_cast<int>(iterations));
  srp_numbers n = srp_client_numbers(p, s.account_name(), P, salt, a, B);
  size_t length = srp_length(p);
  size_t lead = B.find_first_not_of('\0');
  size_t b_length = lead == std::string::npos ? 0 : B.size() - lead;
  ambiguous = n.S.size() < length || b_length < length;

  json trust = json::array();
  if (!s.saved().trust_token.empty()) trust.push_back(s.saved().trust_token);
  json complete = {{"accountName", s.account_name()},
                   {"c", c},
                   {"m1", base64_encode(n.M1)},
                   {"m2", base64_encode(n.M2)},
                   {"rememberMe", true},
                   {"trustTokens", trust}};
  r = s.identity("POST", "/signin/complete?isRememberMeEnabled=true", body_text(complete),
                 STEP_SIGNIN);
  if (r.status == 200 || r.status == 409) s.take_sign_in(r);
  if (r.status != 200 && r.status != 409 && r.status != 401) sign_in_refused(s, r);
  return r.status;
}
// A password sign-in (SRP with the trust token, then accountLogin). Never
// asks for a code: that is left to the caller that will show the code field.
// Unattended, nothing is sent while the service's refusal of sign-ins lasts.
void sign_in(icloud_connection& s) {
  std::optional<sign_in_turn> turn;
  if (!s.interactive()) {
    s.check_back_off();
    // Runs that found the session expired together: one signs in, the others
    // wait for it (within their deadline) and try what it saved.
    auto left = service_time_left_ms();
    turn.emplace(s.session_path(), std::chrono::milliseconds(left ? std::max(0L, *left) : 60000));
    if (turn->waited_out()) throw failure("Zeit\u00FCberschreitung " + STEP_SIGNIN);
    bool renewed = s.take_saved_session();
    // It may have found the password refused, the account locked or the
    // sign-ins throttled.
    s.raise_marked_refusal();
    s.check_back_off();
    if (renewed && s.account_login()) return;
  }
  // A run that took another's session needed none; this one has to sign in.
  if (s.password().empty()) session_expired();
  const std::string& password = s.password();
  for (int attempt = 0;; ++attempt) {
    bool ambiguous = false;
    long status = srp_exchange(s, password, ambiguous);
    if (status == 200 || status == 409) break;
    if (status == 401) {
      // How the service hashes a B or S with a leading zero byte is not known;
      // only then is a rejected proof worth one more exchange.
      if (attempt == 0 && ambiguous) continue;
      s.password_rejected();
    }
  }
  s.require_account_login();
}

// The account still waits for a code, and this run can't ask for one.
const char* const UNVERIFIED_TEXT = "Anmeldung bei iCloud ist noch nicht bestätigt";
// A code the service took while the account record still asks for one.
const char* const NOT_TAKEN_TEXT = "iCloud hat die Bestätigung nicht übernommen";

// Resumes the saved session without the password: validate with the cookies,
// else accountLogin with the saved tokens. True with an account record, also
// one that still waits for a code.
bool resume(icloud_connection& s) {
  if (!s.saved().cookies.empty()) {
    http_response r = s.setup("POST", "/validate", "", STEP_SESSION);
    if (r.status == 200) {
      json record = json_object_body(r);
      if (record.contains("dsInfo") && record["dsInfo"].is_object()) {
        s.take_account(std::move(record));
        return true;
      }
    } else if (r.status != 421 && r.status != 401) {
      unexpected_status(r.status);
    }
  }
  return !s.saved().session_token.empty() && s.account_login();
}

// The answer to a right code: 2xx, or (since 2026) 409 with the code marked
// valid. A 409 without that mark is no success.
bool code_accepted(const http_response& r) {
  if (accepted(r)) return true;
  if (r.status != 409) return false;
  std::optional<json> body = object_body(r);
  const json* code = body ? object_member(*body, "securityCode") : nullptr;
  return code && code->value("valid", json()) == true;
}

// A code answer that is neither success nor a wrong code. A 412 comes after
// a right code when the account's terms or its repair wait to be finished in
// a browser: nothing here can settle that, but one sign-in at iCloud.com does.
[[noreturn]] void code_not_settled(long status) {
  if (status == 412)
    throw failure(
        "iCloud verlangt eine Best\u00E4tigung im Browser; bitte einmal auf iCloud.com "
        "anmelden und danach erneut versuchen");
  unexpected_status(status);
}

// Reads the service's page (GET {auth}) for the trusted phone numbers, once
// per interactive sign-in that will show the code window. A page that can't
// be fetched or read offers no text message; the code window works as ever.
// The page only adds an offer: it gets a short timeout of its own, so a page
// that does not come costs the code window little.
void read_text_offer(icloud_connection& s, text_route& texts) {
  try {
    http_response r =
        s.identity("GET", "", std::nullopt, STEP_SIGNIN, s.ep().optional_request_timeout_ms);
    if (r.status == 200) texts.options = read_text_options(r.body);
  } catch (const failure&) {
    return;
  }
  if (texts.options.texted) texts.texted_to = texts.options.texted->id;
}

// Asks the service to push a two-factor code to the trusted devices. Empty
// text when it took the request or refused it for good; when it can't push
// now (503), why, in German for the code window. The user can still get a
// code another way.
std::string request_code(icloud_connection& s) {
  http_response r = s.identity("PUT", "/verify/trusteddevice/securitycode", "", STEP_SIGNIN);
  if (r.status != 503) return "";
  return "iCloud kann gerade keinen Code an Ihre Ger\u00E4te senden; bitte sp\u00E4ter erneut "
         "versuchen";
}

}  // namespace

void begin_session(icloud_connection& s, text_route& texts) {
  // What only the person can settle is answered from the saved session,
  // without a request; the interactive sign-in tries again.
  if (!s.interactive()) s.raise_marked_refusal();
  bool marked = s.refusal_marked();
  switch (s.purpose()) {
    case session_purpose::findmy:
      if (s.restore_account()) break;
      [[fallthrough]];
    case session_purpose::status:
      if (!resume(s)) sign_in(s);
      break;
    case session_purpose::sign_in:
      // A code counts only for the sign-in that asked for it: a session left
      // waiting by an earlier run is signed in anew.
      // So does a session whose password or second factor was refused: the
      // person has just typed the password, which is what to try.
      if (marked || !resume(s) || s.needs_two_factor()) {
        sign_in(s);
        // Since 2026 the service no longer pushes the code by itself. When it
        // refuses, the code dialog still opens: the user can get a code on a
        // trusted device.
        // The push goes first: it is what most sign-ins wait for, and the
        // page read after it can't hold it up. A push refused or lost is no
        // end: the page may still offer a text, and a code can come anyway.
        if (s.needs_two_factor()) {
          try {
            texts.push_refusal = request_code(s);
          } catch (const failure&) {
          }
          read_text_offer(s, texts);
        }
      }
      break;
  }
}

// Mends a session that Find My refused (450, 421). accountLogin with the
// saved tokens first; when the service no longer takes them, one password
// sign-in with the trust token. validate is not worth asking here: it hands
// out no new cookie. A session that then needs a code is not signed in, and
// no code is asked for.
void mend_session(icloud_connection& s) {
  // A session that accountLogin took but that waits for a code is not signed
  // in anew: the trust token was not taken, so a sign-in with it would be
  // refused too.
  if (s.saved().session_token.empty() || !s.account_login()) sign_in(s);
  if (s.needs_code()) throw failure(UNVERIFIED_TEXT, failure_kind::needs_code);
}

void ensure_verified(const icloud_connection& s) {
  if (s.needs_code()) throw failure(UNVERIFIED_TEXT);
}

namespace {

// A code step the service refuses for now (503): not the sign-ins'
// throttling, and no wrong code either.
[[noreturn]] void code_step_refused() {
  throw failure("iCloud nimmt den Code gerade nicht an; bitte sp\u00E4ter erneut versuchen");
}

// Sends `code` on one route. True when taken, false when refused as wrong;
// a failure for a locked verification or another answer.
bool code_taken(icloud_connection& s, const std::string& path, const json& body) {
  http_response r = s.identity("POST", path, body_text(body), STEP_CODE);
  if (code_accepted(r)) return true;
  if (std::optional<json> body = object_body(r); body && verification_locked(*body))
    throw failure(VERIFICATION_LOCKED_TEXT);
  if (r.status == 400 || r.status == 409) return false;
  if (r.status == 503) code_step_refused();
  code_not_settled(r.status);
}

}  // namespace

bool verify_device_code(icloud_connection& s, const text_route& texts, const std::string& code) {
  const std::string device_path = "/verify/trusteddevice/securitycode";
  const json device_body = {{"securityCode", {{"code", code}}}};
  bool taken;
  if (texts.texted_to.is_null()) {
    taken = code_taken(s, device_path, device_body);
  } else {
    // A texted code counts only on the phone route, for the number it went
    // to. The pushed code often comes late, after a text was asked for: a
    // code the phone route refuses as wrong may be the device's, so it is
    // tried once there too (not for an account without trusted devices,
    // which no push reaches). A wrong code costs two requests then.
    json body = {{"phoneNumber", {{"id", texts.texted_to}}},
                 {"securityCode", {{"code", code}}},
                 {"mode", "sms"}};
    taken = code_taken(s, "/verify/phone/securitycode", body);
    if (!taken && !texts.options.texted) taken = code_taken(s, device_path, device_body);
  }
  if (!taken) return false;
  // Today's 409 brings the tokens of the verified sign-in, as trust does:
  // the door has taken what came.
  http_response r = s.identity("GET", "/2sv/trust", std::nullopt, STEP_CODE);
  if (r.status == 503) code_step_refused();
  if (!accepted(r)) unexpected_status(r.status);
  s.require_account_login();
  // The service has been seen to report the challenge once more right after
  // trust; one more accountLogin settles that.
  if (s.needs_two_factor()) s.require_account_login();
  // Reporting success while later runs would ask again would be a lie.
  if (s.needs_two_factor()) throw failure(NOT_TAKEN_TEXT);
  return true;
}

text_message_offer text_offer_of(const text_route& texts) {
  const text_options& t = texts.options;
  text_message_offer offer;
  offer.notice = texts.push_refusal;
  if (t.texted) {
    offer.texted = t.texted->number;
  } else if (!t.hidden) {
    for (const auto& phone : t.numbers) offer.numbers.push_back(phone.number);
  }
  return offer;
}

text_message_result send_text(icloud_connection& s, text_route& texts, size_t which) {
  const text_options& t = texts.options;
  if (t.texted || t.hidden || which >= t.numbers.size())
    throw failure("Diese Nummer wird nicht angeboten");
  const trusted_phone& phone = t.numbers[which];
  std::string body = body_text({{"phoneNumber", {{"id", phone.id}}}, {"mode", "sms"}});
  text_answer answer;
  // A text is an extra the user waits on with the code window open: each
  // request gets the short timeout.
  long timeout_ms = s.ep().optional_request_timeout_ms;
  try {
    http_response r = s.identity("PUT", "/verify/phone", body, STEP_TEXT, timeout_ms);
    // Which method the service takes is disputed; a wrong one is answered
    // 405 and sends nothing, so the other is tried once.
    if (r.status == 405) r = s.identity("POST", "/verify/phone", body, STEP_TEXT, timeout_ms);
    answer = judge_text_answer(r.status, r.body);
  } catch (const failure& e) {
    // No answer (a timeout, a refused connection): the user can still type
    // a code or try again.
    return {false, e.what()};
  }
  if (answer.locked) throw failure(answer.text);
  if (answer.sent) texts.texted_to = phone.id;
  return {answer.sent, answer.text};
}

std::vector<json> trusted_devices(icloud_connection& s) {
  http_response r = s.setup("GET", "/listDevices", std::nullopt, STEP_CODE);
  if (r.status != 200) unexpected_status(r.status);
  json body = json_object_body(r);
  std::vector<json> out;
  if (body.contains("devices") && body["devices"].is_array())
    for (const auto& d : body["devices"]) out.push_back(d);
  return out;
}

void send_two_step_code(icloud_connection& s, const json& device) {
  http_response r = s.setup("POST", "/sendVerificationCode",
                            device.is_object() ? body_text(device) : "{}", STEP_CODE);
  if (!accepted(r))
    throw failure("Bestätigungscode konnte nicht gesendet werden (HTTP " +
                  std::to_string(r.status) + ")");
}

bool verify_two_step_code(icloud_connection& s, const json& device, const std::string& code) {
  json body = device.is_object() ? device : json::object();
  body["verificationCode"] = code;
  body["trustBrowser"] = true;
  http_response r = s.setup("POST", "/validateVerificationCode", body_text(body), STEP_CODE);
  if (r.status == 400) return false;
  if (r.status != 200) unexpected_status(r.status);
  if (!truthy_member(json_object_body(r), "success")) return false;
  // A fresh account record, so the flags tell the truth; accountLogin also
  // hands out the cookies of the now trusted session.
  s.require_account_login();
  if (s.needs_two_step()) throw failure(NOT_TAKEN_TEXT);
  return true;
}
