// Small file helpers shared by the account store, the session store and the
// device cache. Stored files are replaced atomically and kept private.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Creates `path` and any missing parents. Directories created here get mode
// 0700; existing ones are left as they are. Raises a failure when a part of
// the path can't be created or is not a directory.
void make_private_directories(const std::string& path);

// Creates the one directory `path` with mode 0700 (its parent must exist: it
// is never created here); an existing directory is left as it is. Raises a
// failure when it can't be created or something else is in its place.
void make_private_directory(const std::string& path);

// Replaces `path` as a whole: a temporary file in the same folder (mode 0600),
// written, synced and renamed over the target. Readers see the old content or
// the new one, never a mix. On failure the old file stays, no temporary file is
// left behind, and a failure is raised.
//  - A symbolic link stays: the file it leads to is replaced (and created when
//    the link dangles).
//  - An existing file that this process may not write (a read-only file) is
//    kept, and a failure is raised.
//  - Temporary files of earlier writes of this file whose writer is gone (a
//    process killed while writing) are removed first, so no stale copy of a
//    stored file outlives it. Those of a write still under way are kept, and
//    so is every other file in that folder.
void write_file_atomically(const std::string& path, const std::string& data);

// The folder a path names a file in: "." for a bare name, "/" at the root.
std::string folder_of(const std::string& path);

// Removes the temporary files in `folder` that writers killed while writing
// left behind (see write_file_atomically), of the files whose names
// `made_for` accepts; those of a write under way stay.
void remove_stale_temp_files(const std::string& folder,
                             const std::function<bool(std::string_view)>& made_for);

// The whole content of a regular file of at most `max_size` bytes. Anything
// else counts as absent, as a missing file does: unreadable, a FIFO, a
// device, a directory, or larger. Never waits on the file. Stored files are
// read with the limit that fits what they hold.
std::optional<std::string> read_file(const std::string& path,
                                     size_t max_size = static_cast<size_t>(-1) / 2);

// As read_file, and a file that was readable by others is made private again
// (mode 0600).
std::optional<std::string> read_private_file(const std::string& path, size_t max_size);

// An exclusive lock on a folder for the life of the object, taken within
// `wait`: on the folder itself, so the folder needs no lock file of its own.
// Where the file system has no locks it counts as held.
class folder_lock {
 public:
  folder_lock(const std::string& folder, std::chrono::milliseconds wait);
  ~folder_lock();
  folder_lock(const folder_lock&) = delete;
  folder_lock& operator=(const folder_lock&) = delete;

  // Taken: the folder was opened and no other holder outlasted the wait.
  bool held() const { return open_error_ == 0 && !waited_out_; }
  // The wait ran out while another holder had the lock.
  bool waited_out() const { return waited_out_; }
  // Why the folder could not be opened (an errno value); 0 when it was.
  int open_error() const { return open_error_; }

 private:
  int fd_ = -1;
  int open_error_ = 0;
  bool waited_out_ = false;
};
