// The Find My commands: `list` and `play`.
#pragma once

#include <string>

#include "output.h"

// Prints the device list as one JSON line and stores the same text in
// CACHE_FILE, replaced as a whole (a failed write keeps
// the old file, silently). Otherwise prints an error object and leaves the
// cache alone.
void cmd_list();
// Plays the sound of the first device whose id is exactly `device_id`, unless
// the device can't play it now (then nothing is sent). Prints "ok" or an
// error line.
void cmd_play(const std::string& device_id);

// The name shown as a device's owner: "Ich", a family member's name, or
// "Familie". Raises a failure when a shared device meets a `membersInfo`
// that is not an object.
std::string resolve_owner(const json& content, const json& user_info, const std::string& my_dsid);
