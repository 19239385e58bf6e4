// The saved session of one Apple ID: tokens, the identity service's echo
// headers, the client id and the cookie jar. One file per Apple ID in the
// session directory, named by a hash of the lowercased Apple ID (so its
// characters can't steer the path and two IDs never share a file), written
// atomically with mode 0600. The password is never part of it.
//
// Several runs may hold the same session at once (a `list` while `check`
// runs, two sign-ins). Each run saves through a session_keeper, which merges
// its changes into the file under an exclusive lock (icloud/session_keeper.h).
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

struct saved_session {
  std::string session_token;  // X-Apple-Session-Token, sent as dsWebAuthToken
  std::string trust_token;    // X-Apple-TwoSV-Trust-Token
  std::string scnt;
  std::string session_id;       // X-Apple-ID-Session-Id
  std::string auth_attributes;  // X-Apple-Auth-Attributes
  std::string account_country;  // X-Apple-ID-Account-Country
  std::string client_id;        // "auth-<uuid>", kept for the life of the session
  // What list and play need to go straight to Find My: the Find My URL, the
  // dsid and the verification flags of the last account record (JSON text).
  std::string account_record;
  std::vector<std::string> cookies;  // cookie-file lines, values byte for byte
  // Where the account lives: empty for the international service, "cn" for
  // iCloud in China mainland (its own setup host and web origin).
  std::string region;
  // What the identity service said that only the person can settle; while
  // set, unattended runs send nothing and answer from it. In the file each
  // mark is "yes" or empty.
  bool password_rejected = false;  // the stored password was refused (401)
  bool account_locked = false;     // the account is locked until its owner unlocks it
  bool security_key = false;       // the account wants a hardware security key
  std::string key_names;           // the names of its keys, joined with ", "
  // Sign-ins were refused (503): no unattended sign-in before this time
  // (seconds since the epoch, decimal text; empty for none).
  std::string throttled_until;
  // Family members still loading when a whole bound of Find My polls ran
  // out: later runs don't wait for them. A JSON object of member key to the
  // time each was marked (seconds since the epoch); empty for none.
  std::string slow_members;

  bool operator==(const saved_session&) const = default;
};

// When each part of a saved session was received: microseconds of the
// system clock, the one clock all runs on the machine share; 0 for a part
// of a file written before the stamps were kept.
struct session_stamps {
  std::map<std::string, long long> fields;   // by the field's name in the file
  std::map<std::string, long long> cookies;  // by cookie (domain, path, name)
  // The stamp of the account record that the run which received this
  // record had loaded: tells whether it knew of a verified record.
  long long record_origin = 0;

  // The stamp of a field (by name) or a cookie (by cookie_key); 0 for none.
  long long field(const std::string& name) const;
  long long cookie(const std::string& key) const;

  bool operator==(const session_stamps&) const = default;
};

struct stamped_session {
  saved_session session;
  session_stamps stamps;

  bool operator==(const stamped_session&) const = default;
};

// A part of a saved session besides its cookies, by its name in the file:
// what the stamps and the merge go by.
struct session_field {
  const char* name;
  // A text, or a mark ("yes" or empty in the file).
  std::variant<std::string saved_session::*, bool saved_session::*> member;

  // Whether `a` and `b` hold the same there. (get_if rather than std::visit
  // or std::get: the member is always one of the two, and the throwing
  // accessors would pull std::bad_variant_access into the build for nothing.)
  bool same(const saved_session& a, const saved_session& b) const {
    if (auto text = std::get_if<std::string saved_session::*>(&member))
      return a.*(*text) == b.*(*text);
    auto mark = *std::get_if<bool saved_session::*>(&member);
    return a.*mark == b.*mark;
  }
  // Puts what `from` holds there into `to`.
  void copy(const saved_session& from, saved_session& to) const {
    if (auto text = std::get_if<std::string saved_session::*>(&member)) {
      to.*(*text) = from.*(*text);
      return;
    }
    auto mark = *std::get_if<bool saved_session::*>(&member);
    to.*mark = from.*mark;
  }
};

// Every such part, in the order of the file.
std::span<const session_field> session_fields();

// A cookie's identity in the jar: domain (without the HttpOnly mark), path
// and name of its cookie-file line; a line of another shape is its own key.
std::string cookie_key(const std::string& line);

// Removes the copies of session files that runs killed while writing left in
// `dir` (see write_file_atomically); no other file there is touched.
void remove_stale_session_copies(const std::string& dir);

// <dir>/<lowercase hex SHA-256 of the ASCII-lowercased Apple ID>.json
std::string session_file(const std::string& dir, const std::string& apple_id);

// The saved session, or absent when there is none or the file is not one of
// ours (unreadable, not JSON, nested too deep, wrong shape): a fresh sign-in
// then replaces it.
std::optional<saved_session> load_session(const std::string& path);
std::optional<stamped_session> load_stamped_session(const std::string& path);

// Replaces the file atomically (mode 0600) with `session`, no merge. Raises a
// failure when it can't. What is written is bounded so that load_session
// always takes it back: a text field longer than 16 KiB is saved empty, and
// of the cookies at most 100 are kept, the service's own (X-APPLE-…) first,
// then the newest, each line at most 8 KiB and all of them at most 192 KiB
// (sizes as written).
void save_session(const std::string& path, const saved_session& session,
                  const session_stamps& stamps = {});
