// What several runs holding the same saved session share: each saves through
// a session_keeper, which merges its changes into the file (merged_session)
// under a lock on the session folder; and runs that must sign in again take
// turns (sign_in_turn).
#pragma once

#include <chrono>
#include <string>

#include "files.h"
#include "icloud/session_store.h"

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
