// The commands the dispatcher runs, one function per command word. Each
// prints its answer on standard output; a failure it does not answer itself
// is left to the dispatcher. The dispatcher includes this, and so does each
// file that defines one of them, so a changed signature fails to compile.
#pragma once

#include <string>

// Prints "ok", "needs_auth" or "no_internet".
void cmd_check();
// `check`'s answer to a failure, whatever it was: "needs_auth".
std::string check_failure_answer(const std::string& why);

// Prints the saved Apple ID as one line (an empty line when there is none).
void cmd_apple_id();

// Shows the login dialog, saves what was typed (Apple ID file, keychain) before
// any attempt, opens the session under a waiting window and, when the service
// asks for it, takes the verification code through the code dialog and has it
// verified on that same session. Prints exactly one line: "ok" or an error
// line ("error:Abgebrochen" when the user backed out of any window, the
// waiting windows included). Only the login dialog itself failing to open
// (no display) is left to the caller.
void cmd_auth_interactive();

// Prints the device list as one JSON line and stores the same text in
// CACHE_FILE, replaced as a whole (a failed write keeps the old file,
// silently). Otherwise prints an error object and leaves the cache alone.
void cmd_list();
// `list`'s answer to a failure `why`: an error object, in ASCII-only form for
// the interface.
std::string list_failure_answer(const std::string& why);

// Plays the sound of the first device whose id is exactly `device_id`, unless
// the device can't play it now (then nothing is sent). Prints "ok" or an
// error line.
void cmd_play(const std::string& device_id);
// `play`'s answer to a failure `why`: "error:" and the text.
std::string play_failure_answer(const std::string& why);

// format_list and json_error: the text filters (see filters/filters.h for
// what they print).
void cmd_format_list();
void cmd_json_error();
