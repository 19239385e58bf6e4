// Small file helpers shared by the account store, the session store and the
// device cache. Stored files are replaced atomically and kept private.
#pragma once

#include <optional>
#include <string>

// Creates `path` and any missing parents. Directories created here get mode
// 0700; existing ones are left as they are. Raises a failure when a part of
// the path can't be created or is not a directory.
void make_private_directories(const std::string& path);

// Replaces `path` as a whole: a temporary file in the same folder (mode 0600),
// written, synced and renamed over the target. Readers see the old content or
// the new one, never a mix. On failure the old file stays, no temporary file is
// left behind, and a failure is raised.
void write_file_atomically(const std::string& path, const std::string& data);

// The whole content of a file, or absent when it can't be read.
std::optional<std::string> read_file(const std::string& path);
