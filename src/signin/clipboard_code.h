// Which clipboard content the code dialog takes as a verification code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "signin/clipboard.h"

// A digit in Unicode's sense: numeric type decimal (category Nd, e.g. 0-9,
// Arabic-Indic, fullwidth digits) or digit (e.g. superscripts, circled ①-⑨).
bool is_unicode_digit(char32_t code_point);

// `clip` (already trimmed) is taken when it is exactly six such digits,
// counted as code points, and differs from `entry`, the text the user has in
// the field. Text that isn't valid UTF-8 is never taken.
bool is_code_to_take(std::string_view clip, std::string_view entry);

// What the clipboard watch has seen: the marker of the content read last,
// and that content, trimmed (absent when it was not text or nothing was read
// since the marker it started with).
struct clipboard_seen {
  clipboard_marker marker;
  std::optional<std::string> content;
};

// One pass of the code dialog's clipboard watch. `seen` starts with the
// marker taken when the user confirmed the login window and no content, so
// what was on the clipboard before that is never taken. The text is read
// only when the marker has moved (once per content); on every pass the
// content last read is compared with `entry`, so a code the user had typed
// is taken once the field differs from it. A marker that can't be told is no
// change; when `seen` starts without one, the first marker told is only
// taken as the starting point. The code to fill in (trimmed), or absent.
std::optional<std::string> take_new_code(clipboard_view& clip, clipboard_seen& seen,
                                         std::string_view entry);
