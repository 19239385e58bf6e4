#include "icloud/icloud.h"

#include <curl/curl.h>

#include <csignal>
#include <mutex>

#include "files.h"
#include "icloud/client.h"
#include "icloud/srp.h"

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
long srp_exchange(icloud_session& s, const std::string& password, bool& ambiguous) {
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

void sign_in(icloud_session& s, const std::string& password) {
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

// Resumes the saved session without the password: validate with the cookies,
// else accountLogin with the saved tokens. A session that still waits for a
// two-factor code is not resumed: a code counts only for the sign-in that
// asked for it, so a new one is needed.
bool resume(icloud_session& s) {
  if (!s.saved.cookies.empty()) {
    http_response r = s.setup("POST", "/validate", "", STEP_SESSION);
    if (r.status == 200) {
      json record = json_object_body(r);
      if (record.contains("dsInfo") && record["dsInfo"].is_object()) {
        s.account = std::move(record);
        s.persist();
        return !s.needs_two_factor();
      }
    } else if (r.status != 421 && r.status != 401) {
      unexpected_status(r.status);
    }
  }
  if (!s.saved.session_token.empty() && s.account_login()) return !s.needs_two_factor();
  return false;
}

// Re-establishes a Find My session that the service dropped (450).
void renew_findme(icloud_session& s) {
  if (s.saved.session_token.empty() || !s.account_login())
    throw failure("iCloud-Sitzung abgelaufen");
}

void ensure_verified(icloud_session& s) {
  if (s.needs_two_factor() || s.needs_two_step())
    throw failure("Anmeldung bei iCloud ist noch nicht bestätigt");
}

http_response findme_call(icloud_session& s, const std::string& path, const std::string& body,
                          const std::string& step) {
  http_response r = s.findme(path, body, step);
  if (r.status == 450) {
    renew_findme(s);
    r = s.findme(path, body, step);
    if (r.status == 450) throw failure("iCloud-Sitzung abgelaufen");
  }
  return r;
}

bool accepted(const http_response& r) {
  return r.status >= 200 && r.status < 300;
}

}  // namespace

icloud_device::icloud_device(std::shared_ptr<icloud_session> session, json content)
    : session_(std::move(session)), content_(std::move(content)) {}

bool icloud_device::sound_ready() const {
  if (!content_.is_object()) return false;
  auto status = content_.find("deviceStatus");
  bool online = status != content_.end() && status->is_string() && *status == "200";
  auto features = content_.find("features");
  return online && features != content_.end() && truthy_member(*features, "SND");
}

void icloud_device::start_sound() {
  if (!content_.is_object() || !content_.contains("id") || !content_["id"].is_string())
    throw failure("Gerät ohne Kennung: Ton kann nicht abgespielt werden");
  icloud_session& s = *session_;
  ensure_verified(s);
  // fmly is what lets the service find a family member's device; for the
  // account's own devices it does no harm.
  json body = {
      {"device", content_["id"]}, {"subject", "Pingolo"}, {"clientContext", {{"fmly", true}}}};
  http_response r = findme_call(s, "/playSound", body_text(body), STEP_SOUND);
  if (!accepted(r))
    throw failure("Ton konnte nicht abgespielt werden (HTTP " + std::to_string(r.status) + ")");
  s.persist();
}

icloud_api::icloud_api(std::shared_ptr<icloud_session> session) : session_(std::move(session)) {}
icloud_api::~icloud_api() = default;

bool icloud_api::two_factor_required() {
  return session_->needs_two_factor();
}
bool icloud_api::two_step_required() {
  return session_->needs_two_step();
}

bool icloud_api::verify_two_factor_code(const std::string& code) {
  icloud_session& s = *session_;
  json body = {{"securityCode", {{"code", code}}}};
  http_response r =
      s.identity("POST", "/verify/trusteddevice/securitycode", body_text(body), STEP_CODE);
  if (r.status == 400) {
    s.persist();
    return false;
  }
  if (!accepted(r)) unexpected_status(r.status);
  r = s.identity("GET", "/2sv/trust", std::nullopt, STEP_CODE);
  if (!accepted(r)) unexpected_status(r.status);
  if (auto v = r.header("x-apple-twosv-trust-token"); !v.empty()) s.saved.trust_token = v;
  if (auto v = r.header("x-apple-session-token"); !v.empty()) s.saved.session_token = v;
  s.persist();
  if (!s.account_login()) throw failure("iCloud-Sitzung abgelaufen");
  // Reporting success while later runs would ask again would be a lie.
  if (s.needs_two_factor()) throw failure("iCloud hat die Bestätigung nicht übernommen");
  return true;
}

std::vector<json> icloud_api::trusted_device_list() {
  http_response r = session_->setup("GET", "/listDevices", std::nullopt, STEP_CODE);
  if (r.status != 200) unexpected_status(r.status);
  json body = json_object_body(r);
  std::vector<json> out;
  if (body.contains("devices") && body["devices"].is_array())
    for (const auto& d : body["devices"]) out.push_back(d);
  session_->persist();
  return out;
}

void icloud_api::send_code_to(const json& device) {
  http_response r = session_->setup("POST", "/sendVerificationCode",
                                    device.is_object() ? body_text(device) : "{}", STEP_CODE);
  if (!accepted(r))
    throw failure("Bestätigungscode konnte nicht gesendet werden (HTTP " +
                  std::to_string(r.status) + ")");
  session_->persist();
}

bool icloud_api::verify_two_step_code(const json& device, const std::string& code) {
  icloud_session& s = *session_;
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
  return session_->account;
}

icloud_device_collection icloud_api::device_service() {
  icloud_session& s = *session_;
  ensure_verified(s);
  json body = {{"clientContext",
                {{"fmly", s.with_family}, {"shouldLocate", true}, {"selectedDevice", "all"}}}};
  http_response r = findme_call(s, "/initClient", body_text(body), STEP_DEVICES);
  if (r.status != 200) unexpected_status(r.status);
  json answer = json_object_body(r);
  if (!answer.contains("content") || !answer["content"].is_array())
    throw failure("Unerwartete Antwort von iCloud (Geräteliste fehlt)");
  s.persist();
  icloud_device_collection out;
  for (auto& d : answer["content"]) out.devices_.emplace_back(session_, d);
  if (answer.contains("userInfo") && !answer["userInfo"].is_null())
    out.user_info_ = answer["userInfo"];
  return out;
}

std::unique_ptr<icloud_api> open_icloud_api(const std::string& apple_id,
                                            const std::string& password,
                                            const std::string& session_dir, bool with_family) {
  init_once();
  make_private_directories(session_dir);
  auto s = std::make_shared<icloud_session>(apple_id, session_dir, with_family);
  if (!resume(*s)) {
    sign_in(*s, password);
    // Since 2026 the service no longer pushes the code by itself.
    if (s->needs_two_factor()) s->request_code();
  }
  return std::make_unique<icloud_api>(s);
}
