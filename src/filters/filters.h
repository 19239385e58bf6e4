// Text filters for the calling interface, so that it never parses JSON itself.
// Both read standard input to its end, whatever they make of it, so that the
// writer on the other end of the pipe never meets a closed pipe.
#pragma once

#include <string>
#include <string_view>

#include "json.h"

// format_list: reads a device list (a JSON array of objects) and prints
//   OWNERS:<distinct owners in order of first appearance, joined by "|">
//   <owner>:<name>:<id>:<model>:<yes|no>     one line per device, in order
// Values are written as they are, ":" and "|" included, but each line break
// and other control character becomes a space (so one device is one line, and
// owners that differ only there are one owner); the last field is "yes" when
// canPlaySound is truthy. owner, name, id and model must be
// text and canPlaySound present; other members are ignored.
// Ends the process with status 1 (a failure) and prints:
//   - nothing, when the input is not UTF-8 JSON, is not an array (an object,
//     an error object included, or a string, number, true, false or null), or
//     an element is not an object or has no text `owner`: the owners line
//     can't be written;
//   - the owners line and the lines of the devices before the first element
//     that lacks one of the other members or has a non-text value for name,
//     id or model.

// json_error: prints the `error` member of a JSON object as one line, or "?"
// when the input is not JSON, not an object, has no such member, or nests
// deeper than MAX_RECEIVED_DEPTH (json.h). Text is printed as it is, line breaks
// included (the interface takes the whole answer as the text); any other
// value as its JSON text on one line ({"error": 42} prints 42,
// {"error": null} prints null). Reads
// the input as a stream and keeps only the error member. Never fails.

// What the commands print for `input`. format_list_text appends the lines to
// `out` (each ended by a line feed) and raises the failure after appending
// what the command prints before it. json_error_text gives the line without
// its line feed.
void format_list_text(std::string_view input, std::string& out);
std::string json_error_text(std::string_view input);
