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

// One pass of the code dialog's clipboard watch. `seen` is the marker of the
// content judged last; it starts as the marker taken when the user confirmed
// the login window, so what was on the clipboard before that is never taken.
// The text is read only when the marker has moved, and each content is
// judged once. A marker that can't be told is no change; after one (or
// when `seen` starts so), the next marker told is only taken as `seen`.
// The code to fill in (trimmed), or absent.
std::optional<std::string> take_new_code(clipboard_view& clip, clipboard_marker& seen,
                                         std::string_view entry);
