#include "icloud/session_store.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <utility>

#include "failure.h"
#include "files.h"
#include "icloud/http.h"
#include "icloud/srp.h"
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

}  // namespace

std::string session_file(const std::string& dir, const std::string& apple_id) {
  std::string key = ascii_lower(apple_id);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!EVP_Digest(key.data(), key.size(), digest, &n, EVP_sha256(), nullptr))
    throw failure("Interner Fehler in der Kryptografie");
  return dir + "/" + hex_text({reinterpret_cast<const char*>(digest), n}) + ".json";
}

std::optional<saved_session> load_session(const std::string& path) {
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
  saved_session s;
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
  return s;
}

void save_session(const std::string& path, const saved_session& session) {
  json doc = json::object();
  for (const auto& [name, member] : TEXT_FIELDS) doc[name] = stored(session.*member);
  json lines = json::array();
  for (const auto& line : session.cookies) lines.push_back(stored(line));
  doc["cookies"] = lines;
  write_file_atomically(path, doc.dump(1) + "\n");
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
