#include "icloud/session_store.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "deadline.h"
#include "failure.h"
#include "files.h"
#include "icloud/account_record.h"
#include "json.h"
#include "text.h"

namespace {

// Tokens and a cookie jar take a few KiB; the limit leaves room for many
// cookies and keeps a file that is no session (a link to a device, a huge
// file) from filling memory.
constexpr size_t MAX_SESSION_FILE_SIZE = 512 * 1024;

// What the writer keeps, so that every file it makes stays well within the
// reading limit (sizes as written, escapes included): a text field longer
// than this is saved empty (a real token is a few KiB at most); of the
// cookies at most this many, the service's own and the newest first, each line at most this long
// and all of them together at most this much. A hostile or broken answer
// (a flood of cookies) then costs the cookies, never the whole file with its
// marks.
constexpr size_t MAX_STORED_FIELD = 16 * 1024;
constexpr size_t MAX_STORED_COOKIES = 100;
constexpr size_t MAX_STORED_COOKIE_LINE = 8 * 1024;
constexpr size_t MAX_STORED_JAR = 192 * 1024;

// The texts of a saved session and their names in the file.
const std::pair<const char*, std::string saved_session::*> TEXT_FIELDS[] = {
    {"session_token", &saved_session::session_token},
    {"trust_token", &saved_session::trust_token},
    {"scnt", &saved_session::scnt},
    {"session_id", &saved_session::session_id},
    {"auth_attributes", &saved_session::auth_attributes},
    {"account_country", &saved_session::account_country},
    {"client_id", &saved_session::client_id},
    {"account_record", &saved_session::account_record},
    {"region", &saved_session::region},
    {"password_rejected", &saved_session::password_rejected},
    {"account_locked", &saved_session::account_locked},
    {"security_key", &saved_session::security_key},
    {"key_names", &saved_session::key_names},
    {"throttled_until", &saved_session::throttled_until},
    {"slow_members", &saved_session::slow_members},
};

// Texts are stored as JSON strings; the rare one that is not UTF-8 (a cookie
// value may be any bytes) as {"base64": …}, so every byte comes back as it was.
json stored(const std::string& s) {
  if (valid_utf8(s)) return s;
  return json{{"base64", base64_encode(s)}};
}

std::optional<std::string> restored(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() && v.size() == 1 && v.contains("base64") && v["base64"].is_string()) {
    try {
      return base64_decode(v["base64"].get<std::string>());
    } catch (const failure&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The session file's only numbers are its stamps. One that can't be read as
// a 64-bit integer (1e999, which the reader refuses outright, a fraction,
// too many digits) counts as 0 like any other unreadable stamp, and must not
// make the whole file unreadable.
bool integer_token(std::string_view token) {
  long long value = 0;
  auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  return error == std::errc() && end == token.data() + token.size();
}

std::string with_unreadable_numbers_as_zero(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
    } else if (c == '"') {
      in_string = true;
      out += c;
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = text.find_first_not_of("+-0123456789.eE", i);
      if (end == std::string_view::npos) end = text.size();
      std::string_view token = text.substr(i, end - i);
      out += integer_token(token) ? token : std::string_view("0");
      i = end;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::optional<json> session_document(const std::string& text) {
  if (std::optional<json> doc = read_received_json(text)) return doc;
  return read_received_json(with_unreadable_numbers_as_zero(text));
}

long long now_stamp() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

long long stamp_of(const std::map<std::string, long long>& stamps, const std::string& key) {
  auto it = stamps.find(key);
  return it == stamps.end() ? 0 : it->second;
}

long long stamp_in(const json& object, const char* name) {
  if (!object.is_object()) return 0;
  auto it = object.find(name);
  return it != object.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

// A cookie's identity in the jar: domain (without the HttpOnly mark), path
// and name of its cookie-file line; a line of another shape is its own key.
std::string cookie_key(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  if (fields.size() < 7) return line;
  std::string domain = fields[0];
  const std::string http_only = "#HttpOnly_";
  if (domain.rfind(http_only, 0) == 0) domain.erase(0, http_only.size());
  return domain + '\t' + fields[2] + '\t' + fields[5];
}

bool verified(const saved_session& s) {
  if (s.account_record.empty()) return false;
  std::optional<json> record = read_received_json(s.account_record);
  return record && verified_record(*record);
}

// Waits this long at most for another run's save; a save holds the lock only
// to read, merge and write one small file.
constexpr auto LOCK_WAIT = std::chrono::seconds(5);

// A stamp further ahead of the clock than this can only come from a clock
// set back since it was taken; nearer ones are other runs' saves that came
// while this one waited for the lock (LOCK_WAIT at most).
constexpr long long FUTURE_MARGIN_US = 10'000'000;

// The names of the session files: the hex SHA-256 and ".json".
bool session_file_name(std::string_view name) {
  const std::string_view suffix = ".json";
  if (name.size() != 64 + suffix.size() || name.substr(64) != suffix) return false;
  for (char c : name.substr(0, 64))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

void remove_stale_session_copies(const std::string& dir) {
  remove_stale_temp_files(dir, session_file_name);
}

std::string session_file(const std::string& dir, const std::string& apple_id) {
  std::string key = ascii_lower(apple_id);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!EVP_Digest(key.data(), key.size(), digest, &n, EVP_sha256(), nullptr))
    throw failure("Interner Fehler in der Kryptografie");
  return dir + "/" + hex_text({reinterpret_cast<const char*>(digest), n}) + ".json";
}

std::optional<stamped_session> load_stamped_session(const std::string& path) {
  // Private again even when it was loosened: it holds the session tokens.
  auto text = read_private_file(path, MAX_SESSION_FILE_SIZE);
  if (!text) return std::nullopt;
  std::optional<json> read = session_document(*text);
  if (!read || !read->is_object()) return std::nullopt;
  const json& doc = *read;
  stamped_session out;
  saved_session& s = out.session;
  for (const auto& [name, member] : TEXT_FIELDS) {
    auto it = doc.find(name);
    if (it == doc.end()) continue;
    auto value = restored(*it);
    if (!value) return std::nullopt;
    s.*member = *value;
  }
  if (auto it = doc.find("cookies"); it != doc.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& line : *it) {
      auto value = restored(line);
      if (!value) return std::nullopt;
      s.cookies.push_back(*value);
    }
  }
  // The stamps only order runs' changes: ones that can't be read count as
  // unknown (0), and the session stays usable.
  session_stamps& st = out.stamps;
  json received = doc.value("received", json::object());
  for (const auto& [name, member] : TEXT_FIELDS) st.fields[name] = stamp_in(received, name);
  json cookie_stamps = doc.value("cookies_received", json::array());
  for (size_t i = 0; i < s.cookies.size(); ++i)
    st.cookies[cookie_key(s.cookies[i])] =
        cookie_stamps.is_array() && i < cookie_stamps.size() && cookie_stamps[i].is_number_integer()
            ? cookie_stamps[i].get<long long>()
            : 0;
  st.record_origin = stamp_in(doc, "record_origin");
  return out;
}

std::optional<saved_session> load_session(const std::string& path) {
  auto s = load_stamped_session(path);
  if (!s) return std::nullopt;
  return s->session;
}

void save_session(const std::string& path, const saved_session& session,
                  const session_stamps& stamps) {
  json doc = json::object();
  json received = json::object();
  for (const auto& [name, member] : TEXT_FIELDS) {
    json value = stored(session.*member);
    doc[name] = value.dump().size() <= MAX_STORED_FIELD ? value : json("");
    received[name] = stamp_of(stamps.fields, name);
  }
  // The cookies kept: the service's own first, then the newest, as long as
  // they fit; written in the jar's order.
  struct candidate {
    size_t index;
    json value;
    size_t size;
    bool service;  // one of the service's own (X-APPLE-…), which carry the session
    long long when;
  };
  std::vector<candidate> candidates;
  for (size_t i = 0; i < session.cookies.size(); ++i) {
    json value = stored(session.cookies[i]);
    size_t size = value.dump().size();
    if (size > MAX_STORED_COOKIE_LINE) continue;
    std::string key = cookie_key(session.cookies[i]);
    std::string name = key.substr(key.rfind('\t') + 1);
    bool service = name.rfind("X-APPLE-", 0) == 0 || name.rfind("X_APPLE_", 0) == 0;
    candidates.push_back({i, std::move(value), size, service, stamp_of(stamps.cookies, key)});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const candidate& a, const candidate& b) {
                     if (a.service != b.service) return a.service;
                     return a.when > b.when;
                   });
  std::vector<const candidate*> kept;
  size_t jar_size = 0;
  for (const auto& c : candidates) {
    if (kept.size() == MAX_STORED_COOKIES) break;
    if (jar_size + c.size > MAX_STORED_JAR) continue;
    jar_size += c.size;
    kept.push_back(&c);
  }
  std::sort(kept.begin(), kept.end(),
            [](const candidate* a, const candidate* b) { return a->index < b->index; });
  json lines = json::array();
  json cookie_stamps = json::array();
  for (const candidate* c : kept) {
    lines.push_back(c->value);
    cookie_stamps.push_back(c->when);
  }
  doc["cookies"] = lines;
  doc["received"] = received;
  doc["cookies_received"] = cookie_stamps;
  doc["record_origin"] = stamps.record_origin;
  std::string text = doc.dump(1) + "\n";
  // Never written when the reader would not take it back (the bounds above
  // keep it far below).
  if (text.size() > MAX_SESSION_FILE_SIZE) throw failure("Sitzung ist zu gro\u00DF");
  write_file_atomically(path, text);
}

stamped_session merged_session(const stamped_session& file, const stamped_session& ours,
                               const session_stamps& loaded, long long now) {
  const std::string record = "account_record";
  // For ordering only: a stamp too far ahead of now counts as now. Whether a
  // part changed since it was loaded is told by the stamps as they are.
  auto until_now = [now](long long stamp) { return stamp > now + FUTURE_MARGIN_US ? now : stamp; };
  bool file_verified = verified(file.session);
  bool ours_verified = verified(ours.session);
  // The file's record is the one this run loaded: nobody replaced it since.
  bool record_as_loaded =
      stamp_of(file.stamps.fields, record) == stamp_of(loaded.fields, record);
  if (file_verified && !ours_verified)
    return until_now(stamp_of(file.stamps.fields, record)) <= until_now(ours.stamps.record_origin)
               ? ours
               : file;
  if (ours_verified && !file_verified)
    return !record_as_loaded && until_now(file.stamps.record_origin) >=
                                    until_now(stamp_of(ours.stamps.fields, record))
               ? file
               : ours;

  // Part by part: a part only this run changed is ours, one only the file
  // changed since the run loaded it is the file's, whatever the stamps say
  // (a clock set back in between must not undo either); where both changed,
  // the newer wins.
  stamped_session out = file;
  for (const auto& [name, member] : TEXT_FIELDS) {
    long long mine = stamp_of(ours.stamps.fields, name);
    long long theirs = stamp_of(file.stamps.fields, name);
    long long before = stamp_of(loaded.fields, name);
    if (mine == before) continue;
    if (theirs != before && until_now(mine) < until_now(theirs)) continue;
    out.session.*member = ours.session.*member;
    out.stamps.fields[name] = mine;
    if (name == record) out.stamps.record_origin = ours.stamps.record_origin;
  }
  // Cookies by key: the file's, each replaced or dropped where ours changed
  // it and is newer (or the file's is as loaded).
  std::map<std::string, std::string> jar;
  for (const auto& line : file.session.cookies) jar[cookie_key(line)] = line;
  std::map<std::string, std::string> mine;
  for (const auto& line : ours.session.cookies) mine[cookie_key(line)] = line;
  for (const auto& [key, when] : ours.stamps.cookies) {
    bool changed = !loaded.cookies.count(key) || when != loaded.cookies.at(key);
    if (!changed) continue;
    long long theirs = stamp_of(file.stamps.cookies, key);
    bool theirs_changed = theirs != stamp_of(loaded.cookies, key);
    if (jar.count(key) && theirs_changed && until_now(when) < until_now(theirs)) continue;
    auto it = mine.find(key);
    if (it != mine.end()) {
      jar[key] = it->second;
      out.stamps.cookies[key] = when;
    } else {
      jar.erase(key);
      out.stamps.cookies.erase(key);
    }
  }
  out.session.cookies.clear();
  for (const auto& [key, line] : jar) out.session.cookies.push_back(line);
  std::sort(out.session.cookies.begin(), out.session.cookies.end());
  return out;
}

session_keeper::session_keeper(std::string path) : path_(std::move(path)) {
  // A copy a killed run left must not outlive the session, even when this
  // run writes nothing.
  remove_stale_session_copies(folder_of(path_));
  start_from(load_stamped_session(path_));
}

void session_keeper::start_from(std::optional<stamped_session> file) {
  loaded_ = file ? std::move(*file) : stamped_session{};
  std::sort(loaded_.session.cookies.begin(), loaded_.session.cookies.end());
  // Which record this run starts from; none at all is older than any.
  loaded_.stamps.record_origin = loaded_.session.account_record.empty()
                                     ? -1
                                     : stamp_of(loaded_.stamps.fields, "account_record");
  ours_ = loaded_;
}

bool session_keeper::reload() {
  auto file = load_stamped_session(path_);
  if (!file) return false;
  start_from(std::move(file));
  return true;
}

std::chrono::milliseconds session_keeper::lock_wait() const {
  if (lock_given_up_) return std::chrono::milliseconds(0);
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(LOCK_WAIT);
  if (auto left = service_time_left_ms())
    wait = std::min(wait, std::chrono::milliseconds(std::max(0L, *left / 2)));
  return wait;
}

void session_keeper::save(const saved_session& session) {
  long long now = now_stamp();
  for (const auto& [name, member] : TEXT_FIELDS)
    if (session.*member != ours_.session.*member) ours_.stamps.fields[name] = now;
  // Changed, new and dropped cookies alike; a dropped one keeps its stamp
  // (without a cookie) so the drop outweighs older copies in the file.
  std::map<std::string, std::string> before, after;
  for (const auto& line : ours_.session.cookies) before[cookie_key(line)] = line;
  for (const auto& line : session.cookies) after[cookie_key(line)] = line;
  for (const auto& [key, line] : after)
    if (auto it = before.find(key); it == before.end() || it->second != line)
      ours_.stamps.cookies[key] = now;
  for (const auto& [key, line] : before)
    if (!after.count(key)) ours_.stamps.cookies[key] = now;
  ours_.session = session;

  // On the session folder, not on the session file, which each save
  // replaces.
  std::string folder = folder_of(path_);
  folder_lock lock(folder, lock_wait());
  if (!lock.held()) {
    // Waited once: the rest of this run tries the lock without waiting, so
    // its answer comes in time.
    lock_given_up_ = true;
    if (lock.open_error())
      throw failure("Verzeichnis " + folder +
                    " kann nicht gesperrt werden: " + std::strerror(lock.open_error()));
    throw failure("Sitzung ist von einem anderen Aufruf gesperrt");
  }
  // A file that is gone or can't be read counts as none: ours replaces it.
  auto file = load_stamped_session(path_);
  stamped_session result = file ? merged_session(*file, ours_, loaded_.stamps, now) : ours_;
  if (file && result == *file) return;
  save_session(path_, result.session, result.stamps);
}

bool session_keeper::saved_as_ours(const saved_session& session) const {
  auto file = load_session(path_);
  return file && verified(*file) && file->session_token == session.session_token;
}

sign_in_turn::sign_in_turn(const std::string& session_path, std::chrono::milliseconds wait)
    // Not the session folder: each save locks that one, also while this is
    // held. The folder above it is the data folder.
    : lock_(folder_of(folder_of(session_path)), wait) {}

std::string new_client_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw failure("Interner Fehler in der Kryptografie");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string h = hex_text({reinterpret_cast<const char*>(b), sizeof b});
  return "auth-" + h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" +
         h.substr(16, 4) + "-" + h.substr(20);
}
