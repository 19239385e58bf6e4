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
// unchanged, so a value holding line feeds spans several lines. After the
// deadline's answer (answer_at_deadline) nothing more is written.
void print_line(std::string_view text);

// The last resort of a command whose work must end within `ms` from now:
// when it has printed nothing by then (something blocked that no timeout
// covers, such as a library file that never opens), `answer` and a line
// feed are written to standard output, a line to standard error, and the
// process ends with status 0. Once the command printed its first line, its
// own answer stands. Set once per run, before the work starts.
void answer_at_deadline(std::string answer, long ms);
// Disarms the last resort: the work it bounded is done. A command with
// several bounded steps arms it again for the next one.
void stop_answer_at_deadline();
