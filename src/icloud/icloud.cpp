#include "icloud/icloud.h"

#include <curl/curl.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>

#include "files.h"
#include "icloud/connection.h"
#include "icloud/srp.h"
#include "text.h"

namespace {

void init_once() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] {
    rc = curl_global_init(CURL_GLOBAL_ALL);
    // With CURLOPT_NOSIGNAL, libcurl leaves SIGPIPE to the program; a
    // connection closed under us must be an error, not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
  });
  if (rc != CURLE_OK) throw failure("iCloud nicht erreichbar: libcurl startet nicht");
}

std::string json_text(const json& field, const char* name) {
  if (!field.contains(name) || !field[name].is_string())
    throw failure("Unerwartete Antwort von iCloud (Feld " + std::string(name) + " fehlt)");
  return field[name].get<std::string>();
}

// One SRP exchange (signin/init, signin/complete). Returns the status of
// complete: 200 trusted, 409 second factor needed, 401 proof rejected.
// `ambiguous` is set when B or S had a leading zero byte, the one case in
// which the service's hashing is not known.
long srp_exchange(icloud_connection& s, const std::string& password, bool& ambiguous) {
  srp_params p = icloud_srp_params();
  std::string a = srp_new_secret(p);
  json init = {{"a", base64_encode(srp_public(p, a))},
               {"accountName", s.account_name},
               {"protocols", {"s2k", "s2k_fo"}}};
  http_response r = s.identity("POST", "/signin/init", body_text(init), STEP_SIGNIN);
  if (r.status != 200) unexpected_status(r.status);
  json answer = json_object_body(r);
  if (!answer.contains("iteration") || !answer["iteration"].is_number_integer())
    throw failure("Unerwartete Antwort von iCloud (Feld iteration fehlt)");
  long long iterations = answer["iteration"].get<long long>();
  if (iterations <= 0 || iterations > 10'000'000)
    throw failure("Unerwartete Antwort von iCloud (Feld iteration ungültig)");
  // Byte for byte: a salt that begins with a zero byte must keep it.
  std::string salt = base64_decode(json_text(answer, "salt"));
  std::string B = base64_decode(json_text(answer, "b"));
  std::string protocol = json_text(answer, "protocol");
  std::string c = json_text(answer, "c");

  std::string P = srp_password(password, protocol, salt, static_cast<int>(iterations));
  srp_numbers n = srp_client_numbers(p, s.account_name, P, salt, a, B);
  size_t length = srp_length(p);
  size_t lead = B.find_first_not_of('\0');
  size_t b_length = lead == std::string::npos ? 0 : B.size() - lead;
  ambiguous = n.S.size() < length || b_length < length;

  json trust = json::array();
  if (!s.saved.trust_token.empty()) trust.push_back(s.saved.trust_token);
  json complete = {{"accountName", s.account_name},
                   {"c", c},
                   {"m1", base64_encode(n.M1)},
                   {"m2", base64_encode(n.M2)},
                   {"rememberMe", true},
                   {"trustTokens", trust}};
  r = s.identity("POST", "/signin/complete?isRememberMeEnabled=true", body_text(complete),
                 STEP_SIGNIN);
  if (r.status == 200 || r.status == 409) {
    std::string token = r.header("x-apple-session-token");
    if (token.empty()) throw failure("Unerwartete Antwort von iCloud (Sitzungstoken fehlt)");
    s.saved.session_token = token;
    if (auto country = r.header("x-apple-id-account-country"); !country.empty())
      s.saved.account_country = country;
    s.persist();
  }
  return r.status;
}
// A password sign-in (SRP with the trust token, then accountLogin). Never
// asks for a code: that is left to the caller that will show the code field.
void sign_in(icloud_connection& s, const std::string& password) {
  for (int attempt = 0;; ++attempt) {
    bool ambiguous = false;
    long status = srp_exchange(s, password, ambiguous);
    if (status == 200 || status == 409) break;
    if (status == 401) {
      // How the service hashes a B or S with a leading zero byte is not known;
      // only then is a rejected proof worth one more exchange.
      if (attempt == 0 && ambiguous) continue;
      throw login_failed("Falsches Passwort oder unbekannte Apple-ID");
    }
    if (status == 403) throw failure("Apple-ID vorübergehend gesperrt: zu viele Anmeldeversuche");
    if (status == 412)
      throw failure("Apple-ID muss zuerst im Browser aktualisiert werden (HTTP 412)");
    unexpected_status(status);
  }
  if (!s.account_login()) throw failure("iCloud-Sitzung abgelaufen");
}

bool pending(const icloud_connection& s) {
  return s.needs_two_factor() || s.needs_two_step();
}

// Resumes the saved session without the password: validate with the cookies,
// else accountLogin with the saved tokens. True with an account record, also
// one that still waits for a code.
bool resume(icloud_connection& s) {
  if (!s.saved.cookies.empty()) {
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
  return !s.saved.session_token.empty() && s.account_login();
}

// Mends a session that Find My refused (450, 421). accountLogin with the
// saved tokens first; when the service no longer takes them, one password
// sign-in with the trust token. validate is not worth asking here: it hands
// out no new cookie. A session that then needs a code is not signed in, and
// no code is asked for.
void mend_session(icloud_connection& s) {
  if (!s.saved.session_token.empty() && s.account_login()) {
    // The trust token was not taken; a sign-in with it would be refused too.
    if (pending(s)) throw failure(NOT_SIGNED_IN);
    return;
  }
  sign_in(s, s.password());
  if (pending(s)) throw failure(NOT_SIGNED_IN);
}

void mend_findmy(icloud_connection& s) {
  try {
    mend_session(s);
  } catch (const failure& e) {
    throw mending_failed(e.what());
  }
}

void ensure_verified(icloud_connection& s) {
  if (pending(s)) throw failure("Anmeldung bei iCloud ist noch nicht bestätigt");
}

bool refused_session(const http_response& r) {
  return r.status == 450 || r.status == 421;
}

http_response findmy_call(icloud_connection& s, const std::string& path, const std::string& body,
                          const std::string& step) {
  http_response r = s.findmy(path, body, step);
  if (refused_session(r)) {
    mend_findmy(s);
    r = s.findmy(path, body, step);
    if (refused_session(r)) throw failure("iCloud-Sitzung abgelaufen");
  }
  return r;
}

bool accepted(const http_response& r) {
  return r.status >= 200 && r.status < 300;
}

// The answer to a right code: 2xx, or (since 2026) 409 with the code marked
// valid. A 409 without that mark is no success.
bool code_accepted(const http_response& r) {
  if (accepted(r)) return true;
  if (r.status != 409) return false;
  try {
    json body = json_object_body(r);
    auto code = body.find("securityCode");
    return code != body.end() && code->is_object() && code->value("valid", json()) == true;
  } catch (const failure&) {
    return false;
  }
}

// Whether the service is still fetching a family member's devices. The flag
// sits in each member's record of the family information.
bool family_loading(const json& answer) {
  auto info = answer.find("userInfo");
  if (info == answer.end() || !info->is_object()) return false;
  auto members = info->find("membersInfo");
  if (members == info->end() || !members->is_object()) return false;
  for (const auto& [dsid, member] : members->items())
    if (member.is_object() && member.value("deviceFetchStatus", json()) == "LOADING") return true;
  return false;
}

// The polls while family members load: a short pause between tries (a half
// second proved too short for a family in all), at most this many tries and
// this much time in all, so `list` answers in bounded time with what it has.
constexpr int FAMILY_REFRESHES = 5;
constexpr auto FAMILY_PAUSE = std::chrono::milliseconds(750);
constexpr auto FAMILY_WINDOW = std::chrono::seconds(5);

json client_context(const icloud_connection& s) {
  return {{"fmly", s.with_family}, {"shouldLocate", true}, {"selectedDevice", "all"}};
}

json device_answer(const http_response& r) {
  if (r.status != 200) unexpected_status(r.status);
  json answer = json_object_body(r);
  if (!answer.contains("content") || !answer["content"].is_array())
    throw failure("Unerwartete Antwort von iCloud (Geräteliste fehlt)");
  return answer;
}

// refreshClient, echoing the server's context of the previous answer as the
// web app does.
void refresh(icloud_connection& s) {
  json body = {{"clientContext", client_context(s)}};
  if (auto ctx = s.findmy_answer.find("serverContext");
      ctx != s.findmy_answer.end() && ctx->is_object())
    body["serverContext"] = *ctx;
  s.findmy_answer = device_answer(findmy_call(s, "/refreshClient", body_text(body), STEP_DEVICES));
  s.refreshed = true;
  s.persist();
}

const json* record_with_id(const json& answer, const json& id) {
  for (const auto& d : answer["content"])
    if (d.is_object() && d.contains("id") && d["id"] == id) return &d;
  return nullptr;
}

bool status_is(const json& content, const char* status) {
  auto it = content.find("deviceStatus");
  return it != content.end() && it->is_string() && *it == status;
}

}  // namespace

icloud_device::icloud_device(std::shared_ptr<icloud_connection> connection, json content)
    : connection_(std::move(connection)), content_(std::move(content)) {}

bool icloud_device::sound_ready() {
  if (!content_.is_object()) return false;
  auto features = content_.find("features");
  bool sound = features != content_.end() && truthy_member(*features, "SND");
  // "203": online but not refreshed yet; one refresh tells.
  if (sound && status_is(content_, "203") && connection_ && content_.contains("id")) {
    if (!connection_->refreshed) refresh(*connection_);
    if (const json* fresh = record_with_id(connection_->findmy_answer, content_["id"]))
      content_ = *fresh;
  }
  return sound && status_is(content_, "200");
}

void icloud_device::start_sound() {
  if (!content_.is_object() || !content_.contains("id") || !content_["id"].is_string())
    throw failure("Gerät ohne Kennung: Ton kann nicht abgespielt werden");
  icloud_connection& s = *connection_;
  ensure_verified(s);
  // fmly is what lets the service find a family member's device; for the
  // account's own devices it does no harm.
  json body = {
      {"device", content_["id"]}, {"subject", "Pingolo"}, {"clientContext", {{"fmly", true}}}};
  http_response r = findmy_call(s, "/playSound", body_text(body), STEP_SOUND);
  if (!accepted(r))
    throw failure("Ton konnte nicht abgespielt werden (HTTP " + std::to_string(r.status) + ")");
  // Only Find My's own answer counts: a page from a proxy or a login portal
  // also comes with a 2xx, and the sound did not play.
  try {
    json_object_body(r);
  } catch (const failure&) {
    throw failure("Ton konnte nicht abgespielt werden (unerwartete Antwort)");
  }
  s.persist();
}

icloud_api::icloud_api(std::shared_ptr<icloud_connection> connection) : connection_(std::move(connection)) {}
icloud_api::~icloud_api() = default;

bool icloud_api::two_factor_required() {
  return connection_->needs_two_factor();
}
bool icloud_api::two_step_required() {
  return connection_->needs_two_step();
}

bool icloud_api::verify_two_factor_code(const std::string& code) {
  icloud_connection& s = *connection_;
  json body = {{"securityCode", {{"code", code}}}};
  http_response r =
      s.identity("POST", "/verify/trusteddevice/securitycode", body_text(body), STEP_CODE);
  if (r.status == 400 || (r.status == 409 && !code_accepted(r))) {
    s.persist();
    return false;
  }
  if (!code_accepted(r)) unexpected_status(r.status);
  // Today's 409 brings the tokens of the verified sign-in; take what comes.
  if (auto v = r.header("x-apple-session-token"); !v.empty()) s.saved.session_token = v;
  if (auto v = r.header("x-apple-twosv-trust-token"); !v.empty()) s.saved.trust_token = v;
  if (auto v = r.header("x-apple-id-account-country"); !v.empty()) s.saved.account_country = v;
  s.persist();
  r = s.identity("GET", "/2sv/trust", std::nullopt, STEP_CODE);
  if (!accepted(r)) unexpected_status(r.status);
  if (auto v = r.header("x-apple-twosv-trust-token"); !v.empty()) s.saved.trust_token = v;
  if (auto v = r.header("x-apple-session-token"); !v.empty()) s.saved.session_token = v;
  s.persist();
  if (!s.account_login()) throw failure("iCloud-Sitzung abgelaufen");
  // The service has been seen to report the challenge once more right after
  // trust; one more accountLogin settles that.
  if (s.needs_two_factor() && !s.account_login()) throw failure("iCloud-Sitzung abgelaufen");
  // Reporting success while later runs would ask again would be a lie.
  if (s.needs_two_factor()) throw failure("iCloud hat die Bestätigung nicht übernommen");
  return true;
}

std::vector<json> icloud_api::trusted_device_list() {
  http_response r = connection_->setup("GET", "/listDevices", std::nullopt, STEP_CODE);
  if (r.status != 200) unexpected_status(r.status);
  json body = json_object_body(r);
  std::vector<json> out;
  if (body.contains("devices") && body["devices"].is_array())
    for (const auto& d : body["devices"]) out.push_back(d);
  connection_->persist();
  return out;
}

void icloud_api::send_code_to(const json& device) {
  http_response r = connection_->setup("POST", "/sendVerificationCode",
                                    device.is_object() ? body_text(device) : "{}", STEP_CODE);
  if (!accepted(r))
    throw failure("Bestätigungscode konnte nicht gesendet werden (HTTP " +
                  std::to_string(r.status) + ")");
  connection_->persist();
}

bool icloud_api::verify_two_step_code(const json& device, const std::string& code) {
  icloud_connection& s = *connection_;
  json body = device.is_object() ? device : json::object();
  body["verificationCode"] = code;
  body["trustBrowser"] = true;
  http_response r = s.setup("POST", "/validateVerificationCode", body_text(body), STEP_CODE);
  if (r.status == 400) return false;
  if (r.status != 200) unexpected_status(r.status);
  if (!truthy_member(json_object_body(r), "success")) return false;
  s.persist();
  // A fresh account record, so the flags tell the truth; accountLogin also
  // hands out the cookies of the now trusted session.
  if (!s.account_login()) throw failure("iCloud-Sitzung abgelaufen");
  if (s.needs_two_step()) throw failure("iCloud hat die Bestätigung nicht übernommen");
  return true;
}

const json& icloud_api::account_data() {
  return connection_->account;
}

icloud_device_collection icloud_api::device_service() {
  icloud_connection& s = *connection_;
  ensure_verified(s);
  json body = {{"clientContext", client_context(s)}};
  s.findmy_answer = device_answer(findmy_call(s, "/initClient", body_text(body), STEP_DEVICES));
  s.refreshed = false;
  s.persist();
  auto until = std::chrono::steady_clock::now() + FAMILY_WINDOW;
  for (int tries = 0; tries < FAMILY_REFRESHES && family_loading(s.findmy_answer); ++tries) {
    if (std::chrono::steady_clock::now() + FAMILY_PAUSE > until) break;
    std::this_thread::sleep_for(FAMILY_PAUSE);
    refresh(s);
  }
  icloud_device_collection out;
  for (auto& d : s.findmy_answer["content"]) out.devices_.emplace_back(connection_, d);
  if (s.findmy_answer.contains("userInfo") && !s.findmy_answer["userInfo"].is_null())
    out.user_info_ = s.findmy_answer["userInfo"];
  return out;
}

std::unique_ptr<icloud_api> open_icloud_api(const std::string& apple_id,
                                            const std::string& password,
                                            const std::string& session_dir, bool with_family,
                                            session_purpose purpose) {
  return open_icloud_api(
      apple_id, [password] { return std::optional(password); }, session_dir, with_family,
      purpose);
}

bool has_saved_session(const std::string& apple_id, const std::string& session_dir) {
  remove_stale_temp_files(session_dir);
  auto saved = load_session(session_file(session_dir, apple_id));
  return saved && (!saved->session_token.empty() || !saved->cookies.empty());
}

std::unique_ptr<icloud_api> open_icloud_api(const std::string& apple_id,
                                            const password_source& password,
                                            const std::string& session_dir, bool with_family,
                                            session_purpose purpose) {
  init_once();
  make_private_directories(session_dir);
  auto s = std::make_shared<icloud_connection>(apple_id, session_dir, with_family);
  s->password_source = password;
  switch (purpose) {
    case session_purpose::findmy:
      if (s->restore_account()) break;
      [[fallthrough]];
    case session_purpose::status:
      if (!resume(*s)) sign_in(*s, s->password());
      break;
    case session_purpose::sign_in:
      // A code counts only for the sign-in that asked for it: a session left
      // waiting by an earlier run is signed in anew.
      if (!resume(*s) || s->needs_two_factor()) {
        sign_in(*s, s->password());
        // Since 2026 the service no longer pushes the code by itself. When it
        // refuses, the code dialog still opens: the user can get a code on a
        // trusted device.
        if (s->needs_two_factor()) {
          try {
            s->request_code();
          } catch (const failure&) {
          }
        }
      }
      break;
  }
  return std::make_unique<icloud_api>(s);
}
