// Reading a device list for format_list in one pass, keeping only the lines
// it prints, so that memory follows the length of the lines rather than the
// size of the JSON.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "filters/json_scan.h"

struct device_lines {
  std::string owners_line;          // "OWNERS:…" and its line feed
  std::vector<std::string> blocks;  // the device lines, each ended by a line feed
  // Set when the device lines end before the end of the list: the element
  // that lacks a member or has a non-text name, id or model, and why.
  std::optional<std::string> stopped;
};

// Reads the whole input. Raises a failure, and gives nothing to print, when
// it is not JSON, not an array, or an element is not an object or lacks a
// text `owner`.
device_lines read_device_list(const byte_reader& read, size_t buffer_size = 1 << 16);
