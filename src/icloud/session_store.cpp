#include "icloud/session_store.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "failure.h"
#include "files.h"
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

// The parts besides the cookies, in the order of the file.
const session_field SESSION_FIELDS[] = {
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

// A part as the file holds it: a text as it is, a mark as "yes" or empty.
std::string text_in(const saved_session& s, const session_field& f) {
  if (auto text = std::get_if<std::string saved_session::*>(&f.member)) return s.*(*text);
  return s.*(*std::get_if<bool saved_session::*>(&f.member)) ? "yes" : "";
}

// The part from the file's text: a mark is set by any text but the empty one.
void take_text(saved_session& s, const session_field& f, std::string value) {
  if (auto text = std::get_if<std::string saved_session::*>(&f.member))
    s.*(*text) = std::move(value);
  else
    s.*(*std::get_if<bool saved_session::*>(&f.member)) = !value.empty();
}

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

long long stamp_in(const json& object, const char* name) {
  if (!object.is_object()) return 0;
  auto it = object.find(name);
  return it != object.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

// The names of the session files: the hex SHA-256 and ".json".
bool session_file_name(std::string_view name) {
  const std::string_view suffix = ".json";
  if (name.size() != 64 + suffix.size() || name.substr(64) != suffix) return false;
  for (char c : name.substr(0, 64))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::span<const session_field> session_fields() {
  return SESSION_FIELDS;
}

long long session_stamps::field(const std::string& name) const {
  auto it = fields.find(name);
  return it == fields.end() ? 0 : it->second;
}

long long session_stamps::cookie(const std::string& key) const {
  auto it = cookies.find(key);
  return it == cookies.end() ? 0 : it->second;
}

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
  for (const session_field& f : SESSION_FIELDS) {
    auto it = doc.find(f.name);
    if (it == doc.end()) continue;
    auto value = restored(*it);
    if (!value) return std::nullopt;
    take_text(s, f, std::move(*value));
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
  for (const session_field& f : SESSION_FIELDS) st.fields[f.name] = stamp_in(received, f.name);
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
  for (const session_field& f : SESSION_FIELDS) {
    json value = stored(text_in(session, f));
    doc[f.name] = value.dump().size() <= MAX_STORED_FIELD ? value : json("");
    received[f.name] = stamps.field(f.name);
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
    candidates.push_back({i, std::move(value), size, service, stamps.cookie(key)});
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
