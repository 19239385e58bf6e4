#include "icloud/connection.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "failure.h"
#include "icloud/account_record.h"
#include "text.h"

namespace {

// Opaque build strings the web app sends (as seen in 2025 captures).
const char* const CLIENT_BUILD = "2534Project66";
const char* const CLIENT_MASTERING = "2534B22";

std::string url_encoded(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex_text(std::string(1, static_cast<char>(c)), hex_case::upper);
    }
  }
  return out;
}

// A value that came from the service or the session file goes into a header
// line only when it can't break out of it.
bool header_safe(const std::string& v) {
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f) return false;
  return !v.empty();
}

void add_header(std::vector<std::string>& headers, const std::string& name,
                const std::string& value) {
  if (header_safe(value)) headers.push_back(name + ": " + value);
}

std::vector<std::string> web_headers(const std::string& origin) {
  return {"Accept: application/json, text/javascript, */*", "Content-Type: application/json",
          "Origin: " + origin, "Referer: " + origin + "/"};
}

const char* const REGION_CN = "cn";

// The region an answer names: `domainToUse` of a JSON answer, whatever its
// status (China mainland answers 302): "cn" for iCloud in China mainland,
// empty for the international iCloud. Absent when it names none or one this
// client does not know.
std::optional<std::string> region_named(const http_response& r) {
  if (r.body.find("domainToUse") == std::string::npos) return std::nullopt;
  std::optional<json> body = object_body(r);
  const json* domain = body ? find_member(*body, "domainToUse") : nullptr;
  if (!domain || !domain->is_string()) return std::nullopt;
  std::string name = ascii_lower(domain->get<std::string>());
  if (name == "icloud.com.cn") return REGION_CN;
  if (name == "icloud.com") return "";
  return std::nullopt;
}

long long now_seconds() {
  return static_cast<long long>(std::time(nullptr));
}

// The dsid as the requests send it and the saved record keeps it: a text as
// it is, an integer in decimal (0 included: sent as received); any other
// value can't go into a query, so the account counts as having none.
std::string dsid_of(const json& account) {
  const json* id = account_dsid_member(account);
  if (!id) return "";
  if (id->is_string()) return id->get<std::string>();
  if (id->is_number_integer()) return id->dump();
  return "";
}

// How many key names the saved session keeps, and how many characters of
// each: enough to tell one's keys apart, and the answer stays a short line.
constexpr size_t MAX_KEY_NAMES = 8;
constexpr size_t MAX_KEY_NAME_LENGTH = 64;

// At most MAX_KEY_NAME_LENGTH code points of `name`, on one line.
std::string key_name(const std::string& name) {
  std::string line = one_line(name);
  size_t i = 0;
  for (size_t n = 0; n < MAX_KEY_NAME_LENGTH && i < line.size(); ++n) next_code_point(line, i);
  return line.substr(0, i);
}

// How long unattended runs leave sign-ins alone after the identity service
// refused them (503). The service's throttling is not a matter of seconds
// (reports speak of waiting, not retrying), and every refused attempt can
// prolong it or lead to a lock; 15 minutes keep a status poll of the
// interface to four attempts an hour at most. The interactive sign-in may
// always try once, so a person is never kept waiting by it.
constexpr long THROTTLE_BACK_OFF_SECONDS = 15 * 60;

// The failure text of a throttled sign-in.
const char* const THROTTLED_TEXT =
    "iCloud lehnt Anmeldungen gerade ab; bitte sp\u00E4ter erneut versuchen";

// The failure text of a refused Apple ID or password; the commands answer
// with it as it is.
const char* const PASSWORD_REFUSED_TEXT = "Falsches Passwort oder unbekannte Apple-ID";

// The failure text of a locked Apple ID: what happened and the way out, since
// only the owner lifts the lock.
const char* const ACCOUNT_LOCKED_TEXT =
    "Apple-ID aus Sicherheitsgr\u00FCnden gesperrt; bitte unter iforgot.apple.com entsperren "
    "und danach erneut anmelden";

// A new client id: "auth-" and a random lowercase UUID (version 4). Kept in
// the saved session for its life, so every request of one session names the
// same client.
std::string new_client_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw failure("Interner Fehler in der Kryptografie");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string h = hex_text({reinterpret_cast<const char*>(b), sizeof b});
  return "auth-" + h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" +
         h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace

icloud_connection::icloud_connection(const std::string& apple_id, const std::string& password,
                                     const std::string& session_dir, bool with_family,
                                     session_purpose purpose)
    : purpose_(purpose),
      password_(password),
      ep_(endpoints()),
      http_({ep_.connect_timeout_ms, ep_.request_timeout_ms, ep_.allow_http}),
      account_name_(ascii_lower(apple_id)),
      file_(session_file(session_dir, apple_id)),
      with_family_(with_family),
      keeper_(file_) {
  take_loaded();
}

void icloud_connection::take_loaded() {
  saved_ = keeper_.loaded();
  // The person signing in afresh starts from the international service.
  if (!interactive()) region_ = saved_.region;
  http_.add_cookies(saved_.cookies);
  if (saved_.client_id.empty()) saved_.client_id = new_client_id();
}

http_response icloud_connection::identity(const std::string& method, const std::string& path,
                                          const std::optional<std::string>& body,
                                          const std::string& step, long timeout_ms) {
  std::vector<std::string> headers = web_headers(origin());
  headers.push_back("X-Apple-OAuth-Client-Id: " + ep_.widget_key);
  headers.push_back("X-Apple-Widget-Key: " + ep_.widget_key);
  headers.push_back("X-Apple-OAuth-Client-Type: firstPartyAuth");
  headers.push_back("X-Apple-OAuth-Redirect-URI: " + origin());
  headers.push_back("X-Apple-OAuth-Require-Grant-Code: true");
  headers.push_back("X-Apple-OAuth-Response-Mode: web_message");
  headers.push_back("X-Apple-OAuth-Response-Type: code");
  add_header(headers, "X-Apple-OAuth-State", saved_.client_id);
  add_header(headers, "scnt", saved_.scnt);
  add_header(headers, "X-Apple-ID-Session-Id", saved_.session_id);
  // The second-factor steps refuse headers the web app does not send there;
  // the attributes are still kept for the sign-in requests.
  bool second_factor = path.rfind("/verify/", 0) == 0 || path.rfind("/2sv/", 0) == 0;
  if (!second_factor) add_header(headers, "X-Apple-Auth-Attributes", saved_.auth_attributes);
  http_response r = http_.send(method, ep_.auth_url + path, headers, body, step, timeout_ms);
  // The service rotates these; only the newest values are accepted.
  if (auto v = r.header("scnt"); !v.empty()) saved_.scnt = v;
  if (auto v = r.header("x-apple-id-session-id"); !v.empty()) saved_.session_id = v;
  if (auto v = r.header("x-apple-auth-attributes"); !v.empty()) saved_.auth_attributes = v;
  // The tokens and the account's country come with the answers that hand
  // them out: a sign-in let through, a code taken, trust.
  if (auto v = r.header("x-apple-session-token"); !v.empty()) saved_.session_token = v;
  if (auto v = r.header("x-apple-twosv-trust-token"); !v.empty()) saved_.trust_token = v;
  if (auto v = r.header("x-apple-id-account-country"); !v.empty()) saved_.account_country = v;
  // Throttling or risk control of the sign-ins: try later, never again right
  // away. Only the sign-in steps say so; a 503 to a text or to the push only
  // refuses that request.
  if (r.status == 503 && path.rfind("/signin", 0) == 0) throttled();
  persist();
  return r;
}

const std::string& icloud_connection::origin() const {
  return region_ == REGION_CN ? ep_.cn_web_origin : ep_.web_origin;
}

void icloud_connection::throttled() {
  saved_.throttled_until = std::to_string(now_seconds() + THROTTLE_BACK_OFF_SECONDS);
  persist();
  throw failure(THROTTLED_TEXT, failure_kind::throttled);
}

void icloud_connection::check_back_off() const {
  if (saved_.throttled_until.empty()) return;
  long long until = std::atoll(saved_.throttled_until.c_str());
  // A time far ahead can only come from a clock set back since; it is no
  // reason to wait longer than one back-off.
  long long now = now_seconds();
  if (now < until && until - now <= THROTTLE_BACK_OFF_SECONDS)
    throw failure(THROTTLED_TEXT, failure_kind::throttled);
}

std::string icloud_connection::query() const {
  // The same id as X-Apple-OAuth-State: one client, not a new one per service.
  const std::string& id = saved_.client_id;
  std::string q = std::string("?clientBuildNumber=") + CLIENT_BUILD +
                  "&clientMasteringNumber=" + CLIENT_MASTERING + "&clientId=" + url_encoded(id);
  if (auto dsid = dsid_of(account_); !dsid.empty()) q += "&dsid=" + url_encoded(dsid);
  return q;
}

http_response icloud_connection::setup(const std::string& method, const std::string& path,
                                       const std::optional<std::string>& body,
                                       const std::string& step) {
  auto send = [&] {
    const std::string& base = region_ == REGION_CN ? ep_.cn_setup_url : ep_.setup_url;
    return http_.send(method, base + path + query(), web_headers(origin()), body, step);
  };
  http_response r = send();
  // To the other host, and back once at most: a single answer naming the
  // wrong domain must not leave the account at a host that does not serve it.
  for (int moves = 0; moves < 2; ++moves) {
    auto named = region_named(r);
    if (!named || *named == region_) break;
    region_ = *named;
    r = send();
  }
  if (accepted(r)) saved_.region = region_;
  persist();
  return r;
}

std::string findmy_url(const json& account) {
  std::string base;
  const json* services = object_member(account, "webservices");
  if (const json* findmy = services ? object_member(*services, "findme") : nullptr) {
    // An entry that is not active is no Find My (a managed Apple ID has it
    // switched off). The record the session keeps carries no status.
    if (findmy->contains("status") && (*findmy)["status"] != "active") return "";
    base = text_member(*findmy, "url");
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

http_response icloud_connection::findmy(const std::string& path, const std::string& body,
                                        const std::string& step) {
  std::string base = findmy_url(account_);
  if (base.empty())
    throw failure("Find My ist für diese Apple-ID nicht verfügbar", failure_kind::no_findmy);
  http_response r = http_.send("POST", base + "/fmipservice/client/web" + path + query(),
                               web_headers(origin()), body, step);
  persist();
  return r;
}

bool icloud_connection::account_login() {
  json body = {{"accountCountryCode", saved_.account_country},
               {"dsWebAuthToken", saved_.session_token},
               {"extended_login", true},
               {"trustToken", saved_.trust_token}};
  http_response r = setup("POST", "/accountLogin", body_text(body), STEP_SIGNIN);
  // 421 "Authentication required", 400 "Invalid Session Token": the token is stale.
  if (r.status == 421 || r.status == 400 || r.status == 401) return false;
  if (r.status != 200) unexpected_status(r.status);
  json record = json_object_body(r);
  if (!record.contains("dsInfo") || !record["dsInfo"].is_object())
    throw failure("Unerwartete Antwort von iCloud (Kontodaten fehlen)");
  take_account(std::move(record));
  return true;
}

void icloud_connection::take_account(json record) {
  account_ = std::move(record);
  // Only what list and play need to skip validate next time; the rest of the
  // record is refreshed whenever the service is asked again.
  json kept = json::object();
  if (auto dsid = dsid_of(account_); !dsid.empty()) kept["dsInfo"]["dsid"] = dsid;
  if (!account_.is_object()) return;
  if (auto ds = account_.find("dsInfo"); ds != account_.end() && ds->is_object())
    if (auto hsa = ds->find("hsaVersion"); hsa != ds->end()) kept["dsInfo"]["hsaVersion"] = *hsa;
  for (const char* flag : {"hsaChallengeRequired", "hsaTrustedBrowser"})
    if (auto it = account_.find(flag); it != account_.end()) kept[flag] = *it;
  if (auto url = findmy_url(account_); !url.empty()) kept["webservices"]["findme"]["url"] = url;
  saved_.account_record = body_text(kept);
  persist();
}

bool icloud_connection::restore_account() {
  if (saved_.account_record.empty()) return false;
  std::optional<json> record = read_received_json(saved_.account_record);
  if (!record || !record->is_object() || !trusted_service_url(findmy_url(*record), ep_) ||
      dsid_of(*record).empty())
    return false;
  account_ = std::move(*record);
  return true;
}

bool icloud_connection::needs_two_factor() const {
  return verification_pending(account_, 2);
}
bool icloud_connection::needs_two_step() const {
  return verification_pending(account_, 1);
}
bool icloud_connection::needs_code() const {
  return any_verification_pending(account_);
}

void icloud_connection::persist() {
  saved_.cookies = http_.cookies();
  // libcurl lists cookies in no fixed order; sorted, an unchanged jar is not rewritten.
  std::sort(saved_.cookies.begin(), saved_.cookies.end());
  if (saved_ == keeper_.view() && !unsaved_) return;
  try {
    keeper_.save(saved_);
    unsaved_ = false;
  } catch (const std::exception& e) {
    unsaved_ = true;
    save_error_ = e.what();
    if (!save_failed_)
      std::fprintf(stderr, "pingolo: Sitzung konnte nicht gespeichert werden: %s\n", e.what());
    save_failed_ = true;
  }
}

void icloud_connection::check_saved() {
  persist();
  if (!unsaved_ && keeper_.saved_as_ours(saved_)) return;
  throw failure("Sitzung konnte nicht gespeichert werden" +
                (save_error_.empty() ? std::string() : ": " + save_error_));
}

bool icloud_connection::take_saved_session() {
  // Only from a file that holds this run's changes too.
  persist();
  if (unsaved_) return false;
  std::string token = saved_.session_token;
  if (!keeper_.reload()) return false;
  // The file's view as a whole (its marks too), so that what the other run
  // saved does not pass for this run's change at the next save.
  take_loaded();
  return !saved_.session_token.empty() && saved_.session_token != token;
}

void icloud_connection::keep_slow_members(const std::string& text) {
  if (text == saved_.slow_members) return;
  saved_.slow_members = text;
  persist();
}

void icloud_connection::raise_marked_refusal() const {
  // The lock first: until it is lifted, no password gets through.
  if (saved_.account_locked) throw failure(ACCOUNT_LOCKED_TEXT, failure_kind::account_locked);
  if (saved_.password_rejected) throw login_failed(PASSWORD_REFUSED_TEXT);
  if (saved_.security_key) {
    // One line whatever the file holds: the text ends up in a line of `play`.
    std::string names = one_line(saved_.key_names);
    std::string keys = names.empty() ? "" : " (" + names + ")";
    throw failure("Diese Apple-ID verlangt einen Sicherheitsschlüssel" + keys +
                      "; Pingolo kann sich damit nicht anmelden",
                  failure_kind::security_key);
  }
}

bool icloud_connection::refusal_marked() const {
  return saved_.password_rejected || saved_.account_locked || saved_.security_key;
}

void icloud_connection::password_rejected() {
  saved_.password_rejected = true;
  persist();
  throw login_failed(PASSWORD_REFUSED_TEXT);
}

void icloud_connection::account_locked() {
  saved_.account_locked = true;
  persist();
  throw failure(ACCOUNT_LOCKED_TEXT, failure_kind::account_locked);
}

void icloud_connection::clear_throttled() {
  if (saved_.throttled_until.empty()) return;
  saved_.throttled_until.clear();
  persist();
}

// The 409 of an account protected by hardware security keys: its body holds
// the key challenge, and no code will ever come.
void icloud_connection::check_security_key(const http_response& r) {
  if (r.body.find("fsaChallenge") == std::string::npos) return;
  std::optional<json> body = object_body(r);
  if (!body || !body->contains("fsaChallenge")) return;
  std::string names;
  size_t count = 0;
  if (const json* keys = find_member(*body, "keyNames"); keys && keys->is_array())
    for (const auto& name : *keys)
      if (name.is_string() && !name.get_ref<const std::string&>().empty() &&
          count++ < MAX_KEY_NAMES)
        names += (names.empty() ? "" : ", ") + key_name(name.get<std::string>());
  saved_.security_key = true;
  saved_.key_names = names;
  persist();
  raise_marked_refusal();
}

void icloud_connection::take_sign_in(const http_response& r) {
  saved_.password_rejected = false;
  saved_.account_locked = false;
  saved_.security_key = false;
  saved_.key_names.clear();
  check_security_key(r);
  if (r.header("x-apple-session-token").empty())
    throw failure("Unerwartete Antwort von iCloud (Sitzungstoken fehlt)");
  persist();
}

void icloud_connection::require_account_login() {
  if (!account_login()) session_expired();
}
