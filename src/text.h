// Small text and byte encodings used throughout: UTF-8, hex, base64, ASCII
// lowercasing, trimming and one-line texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Decodes the UTF-8 sequence at text[i]: its code point, with `i` moved past
// it; absent, with `i` unchanged, for a malformed, overlong or surrogate
// sequence or one beyond U+10FFFF.
std::optional<char32_t> decode_utf8(std::string_view text, size_t& i);
// Well-formed UTF-8 throughout.
bool valid_utf8(std::string_view text);

// Appends code point `cp` to `out` in UTF-8.
void append_utf8(std::string& out, unsigned cp);

// Removes white space by the Unicode definition at both ends.
std::string trimmed(std::string_view text);
// Removes spaces, tabs, CRs and LFs at both ends and nothing else: for header
// lines, whose bytes need not be UTF-8 and stay as they are.
std::string trimmed_ascii(const std::string& text);

// Turns every line break and other control character (U+0000..U+001F,
// U+007F..U+009F, U+2028, U+2029) into one space, so that a value printed
// unescaped stays on its line; everything else, ":" and "|" included, stays.
void make_one_line(std::string& text);
std::string one_line(std::string_view text);

// The code point at text[i], with `i` moved past it. Texts from the JSON
// reader are valid, but failure texts (a library's error message, an answer
// of the service) may not be: a byte that does not start a well-formed
// sequence comes back as U+FFFD and only that byte is consumed.
unsigned next_code_point(std::string_view text, size_t& i);

enum class hex_case { lower, upper };
// Two hex digits per byte.
std::string hex_text(std::string_view bytes, hex_case letters = hex_case::lower);

// Standard base64 (with padding); decoding raises a failure for malformed text.
std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);

// A-Z to a-z, nothing else: header names, and the Apple ID as the service and
// the session file key see it.
std::string ascii_lower(std::string s);
