// The saved session of one Apple ID: tokens, the identity service's echo
// headers, the client id and the cookie jar. One file per Apple ID in the
// session directory, named by a hash of the lowercased Apple ID (so its
// characters can't steer the path and two IDs never share a file), written
// atomically with mode 0600. The password is never part of it.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct saved_session {
  std::string session_token;  // X-Apple-Session-Token, sent as dsWebAuthToken
  std::string trust_token;    // X-Apple-TwoSV-Trust-Token
  std::string scnt;
  std::string session_id;            // X-Apple-ID-Session-Id
  std::string auth_attributes;       // X-Apple-Auth-Attributes
  std::string account_country;       // X-Apple-ID-Account-Country
  std::string client_id;             // "auth-<uuid>", kept for the life of the session
  // What list and play need to go straight to Find My: the Find My URL, the
  // dsid and the verification flags of the last account record (JSON text).
  std::string account_record;
  std::vector<std::string> cookies;  // cookie-file lines, values byte for byte
  // Where the account lives: empty for the international service, "cn" for
  // iCloud in China mainland (its own setup host and web origin).
  std::string region;
  // What the identity service said that only the person can settle; while
  // set, unattended runs send nothing and answer from it. "yes" or empty.
  std::string password_rejected;  // the stored password was refused (401)
  std::string security_key;       // the account wants a hardware security key
  std::string key_names;          // the names of its keys, joined with ", "
  // Sign-ins were refused (503): no unattended sign-in before this time
  // (seconds since the epoch, decimal text; empty for none).
  std::string throttled_until;

  bool operator==(const saved_session&) const = default;
};

// <dir>/<lowercase hex SHA-256 of the ASCII-lowercased Apple ID>.json
std::string session_file(const std::string& dir, const std::string& apple_id);

// The saved session, or absent when there is none or the file is not one of
// ours (unreadable, not JSON, wrong shape): a fresh sign-in then replaces it.
std::optional<saved_session> load_session(const std::string& path);

// Replaces the file atomically (mode 0600). Raises a failure when it can't.
void save_session(const std::string& path, const saved_session& session);

// A new client id: "auth-" and a random lowercase UUID (version 4).
std::string new_client_id();
