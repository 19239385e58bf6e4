// The saved session of one Apple ID: tokens, the identity service's echo
// headers, the client id and the cookie jar. One file per Apple ID in the
// session directory, named by a hash of the lowercased Apple ID (so its
// characters can't steer the path and two IDs never share a file), written
// atomically with mode 0600. The password is never part of it.
//
// Several runs may hold the same session at once (a `list` while `check`
// runs, two sign-ins). Each run saves through a session_keeper, which merges
// its changes into the file under an exclusive lock (see session_keeper).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "files.h"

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
  std::string account_locked;     // the account is locked until its owner unlocks it
  std::string security_key;       // the account wants a hardware security key
  std::string key_names;          // the names of its keys, joined with ", "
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

  bool operator==(const session_stamps&) const = default;
};

struct stamped_session {
  saved_session session;
  session_stamps stamps;

  bool operator==(const stamped_session&) const = default;
};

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

// What the file holds after `ours` is merged into `file`, the session
// written there meanwhile by other runs:
//  - Verified and waiting sessions are not mixed. A session that waits for
//    a code (or has no account record yet) replaces a verified one only when
//    its run had loaded that verified record (so it saw the record no longer
//    serve); a verified session gives way to a waiting one only on the same
//    terms. Otherwise the verified one stays whole.
//  - Else part by part, each field, and each cookie by domain, path and
//    name: a part `ours` did not change since it was `loaded` stays as the
//    file has it; one `ours` changed wins when the file's is still as
//    loaded, else the newer wins (on a tie `ours`). A cookie `ours` dropped
//    (a stamp without a cookie) goes on the same terms. A cookie the file
//    no longer has is added again only when `ours` changed it: else another
//    run dropped it.
// In every comparison of times a stamp more than 10 s ahead of `now` (the
// system clock, as the stamps: a clock set back since it was taken) counts
// as `now`. A new field merges as newer-wins once it is in the field table.
stamped_session merged_session(const stamped_session& file, const stamped_session& ours,
                               const session_stamps& loaded, long long now);

// One run's hold on the saved session: the session as loaded, and when each
// part the run changed was received.
class session_keeper {
 public:
  // Loads the file (absent or foreign: an empty session).
  explicit session_keeper(std::string path);

  const saved_session& loaded() const { return loaded_.session; }
  // What this run last handed to save(), or loaded.
  const saved_session& view() const { return ours_.session; }

  // Stamps the parts of `session` that differ from the last view as
  // received now; then, under an exclusive lock on the session folder,
  // reads the file again, merges (merged_session) and replaces
  // it when the merge changed it. Raises a failure
  // when it can't; the stamps are kept, so a later save tries again.
  // Waits for the lock at most 5 s and at most half the command's time
  // left (deadline.h); once a wait ran out, later saves only try it.
  void save(const saved_session& session);

  // Starts again from the file as it is now, as if just constructed; false
  // (and nothing changed) when there is no file or it can't be read.
  bool reload();

  // Whether the file holds `session`'s session token with a verified
  // account record: what a sign-in saved is there for the next run.
  bool saved_as_ours(const saved_session& session) const;

 private:
  // Starts from `file` as loaded (none: an empty session).
  void start_from(std::optional<stamped_session> file);
  std::chrono::milliseconds lock_wait() const;

  std::string path_;
  stamped_session loaded_;
  stamped_session ours_;
  bool lock_given_up_ = false;
};

// Runs that find the saved session expired at the same time sign in with
// the password one at a time (each such sign-in shows up for the user, and
// many at once draw the service's throttling): the first signs in, the others
// wait for it and then try what it saved. An exclusive lock on the folder
// above the session folder, held for the life of the object; taken within
// `wait`, else not held. Where the file system has no locks, or the folder
// can't be opened, every run counts as holding it.
class sign_in_turn {
 public:
  sign_in_turn(const std::string& session_path, std::chrono::milliseconds wait);

  // The wait ran out while another run held the turn.
  bool waited_out() const { return lock_.waited_out(); }

 private:
  folder_lock lock_;
};

// A new client id: "auth-" and a random lowercase UUID (version 4).
std::string new_client_id();
