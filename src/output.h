// What Pingolo prints: lines on standard output and JSON documents in the one
// fixed form the calling interface parses.
#pragma once

#include <string>
#include <string_view>

#include "json.h"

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
