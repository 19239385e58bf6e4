#include "filters/filters.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "failure.h"
#include "filters/device_list.h"
#include "output.h"

namespace {

size_t read_standard_input(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR)
      throw failure(std::string("Standardeingabe kann nicht gelesen werden: ") +
                    std::strerror(errno));
  }
}

// Whatever happened before, the writer on the other end of the pipe may
// finish: it must not meet a closed pipe.
void drain_standard_input() {
  char buffer[1 << 16];
  try {
    while (read_standard_input(buffer, sizeof buffer) > 0) {
    }
  } catch (const failure&) {
  }
}

std::string all_of_standard_input() {
  std::string data;
  char buffer[1 << 16];
  while (size_t n = read_standard_input(buffer, sizeof buffer)) data.append(buffer, n);
  return data;
}

void write_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

void format_list_text(std::string_view input, std::string& out) {
  device_lines lines = read_device_list(reader_of(input));
  out += lines.owners_line;
  for (const auto& block : lines.blocks) out += block;
  if (lines.stopped) throw failure(*lines.stopped);
}

std::string json_error_text(std::string_view input) {
  try {
    json doc = parse_json(input);
    if (!doc.is_object()) return "?";
    auto it = doc.find("error");
    if (it == doc.end()) return "?";
    if (it->is_string()) return it->get<std::string>();
    return to_json_text(*it);
  } catch (const std::exception&) {
    return "?";
  }
}

void cmd_format_list() {
  device_lines lines;
  try {
    lines = read_device_list(read_standard_input);
  } catch (...) {
    drain_standard_input();
    throw;
  }
  write_out(lines.owners_line);
  for (const auto& block : lines.blocks) write_out(block);
  if (lines.stopped) throw failure(*lines.stopped);
}

void cmd_json_error() {
  std::string input;
  try {
    input = all_of_standard_input();
  } catch (const failure&) {
    drain_standard_input();
    print_line("?");
    return;
  }
  print_line(json_error_text(input));
}
