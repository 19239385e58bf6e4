// Text filters for the calling interface: it never parses JSON itself.
#pragma once

#include <string>
#include <string_view>

// format_list: reads a device list from standard input and prints the owners
// line and one line per device. Input that is not such a list ends the
// process with status 1; lines for the devices before a bad one stay printed.
void cmd_format_list();

// json_error: prints the `error` member of a JSON object read from standard
// input, or "?" for anything else. Never fails.
void cmd_json_error();

// The text both commands print for `input` (each line ended by a line feed).
// format_list_text appends what it printed before a failure to `out`, then
// raises the failure.
void format_list_text(std::string_view input, std::string& out);
std::string json_error_text(std::string_view input);
