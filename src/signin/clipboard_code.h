// Which clipboard content the code dialog takes as a verification code.
#pragma once

#include <string_view>

// A digit in Unicode's sense: numeric type decimal (category Nd, e.g. 0-9,
// Arabic-Indic, fullwidth digits) or digit (e.g. superscripts, circled ①-⑨).
bool is_unicode_digit(char32_t code_point);

// `clip` (already trimmed) is taken when it is exactly six such digits,
// counted as code points, and differs from `entry`, the text the user has in
// the field. Text that isn't valid UTF-8 is never taken.
bool is_code_to_take(std::string_view clip, std::string_view entry);
