#include "icloud/session_store.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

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
  try {
    return verified_record(parse_received_json(s.account_record));
  } catch (const failure&) {
    return false;
  }
}

// Waits this long at most for another run's save; a save holds the lock only
// to read, merge and write one small file.
constexpr auto LOCK_WAIT = std::chrono::seconds(5);

// An exclusive lock on the session folder for the life of the object: on the
// folder, not on a file of its own, so the folder holds nothing but the
// sessions, and not on the session file, which each save replaces.
class session_lock {
 public:
  explicit session_lock(const std::string& folder) {
    fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0)
      throw failure("Verzeichnis " + folder + " kann nicht gesperrt werden: " +
                    std::strerror(errno));
    auto until = std::chrono::steady_clock::now() + LOCK_WAIT;
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) break;  // no locks here: go on unlocked
      if (std::chrono::steady_clock::now() >= until) {
        close(fd_);
        throw failure("Sitzung ist von einem anderen Aufruf gesperrt");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~session_lock() { close(fd_); }
  session_lock(const session_lock&) = delete;
  session_lock& operator=(const session_lock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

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
  json doc;
  try {
    doc = parse_received_json(*text);
  } catch (const failure&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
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
    doc[name] = stored(session.*member);
    received[name] = stamp_of(stamps.fields, name);
  }
  json lines = json::array();
  json cookie_stamps = json::array();
  for (const auto& line : session.cookies) {
    lines.push_back(stored(line));
    cookie_stamps.push_back(stamp_of(stamps.cookies, cookie_key(line)));
  }
  doc["cookies"] = lines;
  doc["received"] = received;
  doc["cookies_received"] = cookie_stamps;
  doc["record_origin"] = stamps.record_origin;
  write_file_atomically(path, doc.dump(1) + "\n");
}

stamped_session merged_session(const stamped_session& file, const stamped_session& ours,
                               const session_stamps& loaded) {
  const std::string record = "account_record";
  bool file_verified = verified(file.session);
  bool ours_verified = verified(ours.session);
  if (file_verified && !ours_verified)
    return stamp_of(file.stamps.fields, record) <= ours.stamps.record_origin ? ours : file;
  if (ours_verified && !file_verified)
    return file.stamps.record_origin >= stamp_of(ours.stamps.fields, record) ? file : ours;

  stamped_session out = file;
  for (const auto& [name, member] : TEXT_FIELDS) {
    long long mine = stamp_of(ours.stamps.fields, name);
    if (mine < stamp_of(file.stamps.fields, name)) continue;
    out.session.*member = ours.session.*member;
    out.stamps.fields[name] = mine;
    if (name == record) out.stamps.record_origin = ours.stamps.record_origin;
  }
  // Cookies by key: the file's, each replaced or dropped where ours is newer.
  std::map<std::string, std::string> jar;
  for (const auto& line : file.session.cookies) jar[cookie_key(line)] = line;
  std::map<std::string, std::string> mine;
  for (const auto& line : ours.session.cookies) mine[cookie_key(line)] = line;
  for (const auto& [key, when] : ours.stamps.cookies) {
    bool changed = !loaded.cookies.count(key) || when != loaded.cookies.at(key);
    if (jar.count(key) ? when < stamp_of(file.stamps.cookies, key) : !changed) continue;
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
  remove_stale_temp_files(folder_of(path_));
  if (auto s = load_stamped_session(path_)) loaded_ = *s;
  std::sort(loaded_.session.cookies.begin(), loaded_.session.cookies.end());
  // Which record this run starts from; none at all is older than any.
  loaded_.stamps.record_origin = loaded_.session.account_record.empty()
                                     ? -1
                                     : stamp_of(loaded_.stamps.fields, "account_record");
  ours_ = loaded_;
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

  session_lock lock(folder_of(path_));
  // A file that is gone or can't be read counts as none: ours replaces it.
  auto file = load_stamped_session(path_);
  stamped_session result = file ? merged_session(*file, ours_, loaded_.stamps) : ours_;
  if (file && result == *file) return;
  save_session(path_, result.session, result.stamps);
}

std::string new_client_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw failure("Interner Fehler in der Kryptografie");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string h = hex_text({reinterpret_cast<const char*>(b), sizeof b});
  return "auth-" + h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" +
         h.substr(16, 4) + "-" + h.substr(20);
}
