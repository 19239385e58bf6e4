// What Pingolo prints: lines on standard output and JSON documents in the one
// fixed form the calling interface parses.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

using json = nlohmann::ordered_json;

enum class json_form {
  unescaped,   // characters from U+007F up written as UTF-8
  ascii_only,  // every character outside U+0020..U+007E as \uxxxx
};

// One line, no indentation, ", " between elements and members, ": " after
// keys; numbers in the form they were received in (see output.cpp). Control
// characters are always escaped, so the text never holds a line feed. Bytes of
// a text that are not well-formed UTF-8 are written as U+FFFD.
std::string to_json_text(const json& value, json_form form = json_form::unescaped);

// Writes text and one line feed to standard output. The text is written
// unchanged, so a value holding line feeds spans several lines.
void print_line(std::string_view text);

// Parses a whole document, keeping member order and integer versus float
// (integers beyond 64 bits become floats). Of duplicate keys the last value
// counts, at the place of the first. Malformed JSON, invalid UTF-8, a leading
// byte order mark or text after the document raises a failure.
json parse_json(std::string_view text);

// Truthiness of a JSON value: false, null, 0, "", [] and {} are not truthy.
bool truthy(const json& value);
// Same for a member that may be absent (absent is not truthy). Non-objects
// have no members.
bool truthy_member(const json& object, const char* key);

// Decodes the UTF-8 sequence at text[i]: its code point, with `i` moved past
// it; absent, with `i` unchanged, for a malformed, overlong or surrogate
// sequence or one beyond U+10FFFF.
std::optional<char32_t> decode_utf8(std::string_view text, size_t& i);
// Well-formed UTF-8 throughout.
bool valid_utf8(std::string_view text);

// Tcl 8.6 hands a character above U+FFFF out as its two UTF-16 surrogate
// halves, each written as a 3-byte sequence, which UTF-8 readers reject. Each
// such pair becomes the character's 4-byte UTF-8 sequence; everything else,
// a lone half included, stays as it is.
std::string utf8_from_tcl(std::string_view text);

// Appends code point `cp` to `out` in UTF-8.
void append_utf8(std::string& out, unsigned cp);

// Removes white space by the Unicode definition at both ends.
std::string trimmed(std::string_view text);

// Turns every line break and other control character (U+0000..U+001F,
// U+007F..U+009F, U+2028, U+2029) into one space, so that a value printed
// unescaped stays on its line; everything else, ":" and "|" included, stays.
void make_one_line(std::string& text);
std::string one_line(std::string_view text);
