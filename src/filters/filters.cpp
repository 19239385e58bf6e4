#include "filters/filters.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "commands.h"
#include "failure.h"
#include "filters/device_list.h"
#include "output.h"
#include "text.h"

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

namespace {

// Reads a document for json_error, keeping only the value of the top-level
// `error` member (of duplicate keys the last counts), so that memory follows
// the size of that member rather than of the input.
class error_member_handler : public json_handler {
 public:
  void null() override { put(json(nullptr)); }
  void boolean(bool v) override { put(json(v)); }
  void number(std::string_view text) override {
    if (capturing()) put(parse_json(text));
  }
  void string(const std::string& text) override {
    if (capturing()) put(json(text));
  }
  void key(const std::string& text) override {
    if (depth_ == 1)
      in_error_ = text == "error";
    else if (capturing())
      key_ = text;
  }
  // Only the value of `error` is kept whole; of a top-level name just enough
  // to tell whether it is "error", and of anything else nothing.
  size_t text_needed(bool key) const override {
    if (key && depth_ == 1) return sizeof "error";
    return capturing() ? static_cast<size_t>(-1) : 0;
  }
  void start_object() override { open(json::object()); }
  void start_array() override { open(json::array()); }
  void end_object() override { close(); }
  void end_array() override { close(); }

  // After the whole document has been read.
  std::string line() const {
    if (!error_) return "?";
    if (error_->is_string()) return error_->get_ref<const std::string&>();
    // Escapes keep line feeds out of JSON text, but DEL, U+0085 and the
    // Unicode line separators are written as themselves: one line all the same.
    return one_line(to_json_text(*error_));
  }

 private:
  // Inside the value of the top-level `error` member.
  bool capturing() const { return top_is_object_ && in_error_ && depth_ >= 1; }

  json* put(json v) {
    if (!capturing()) return nullptr;
    if (open_.empty()) return &(error_ = std::move(v)).value();
    json& parent = *open_.back();
    if (parent.is_array()) return &parent.emplace_back(std::move(v));
    return &(parent[key_] = std::move(v));
  }

  void open(json container) {
    if (depth_ == 0) top_is_object_ = container.is_object();
    if (json* placed = put(std::move(container))) open_.push_back(placed);
    if (++depth_ > MAX_RECEIVED_DEPTH)
      throw failure("Ungültiges JSON: mehr als " + std::to_string(MAX_RECEIVED_DEPTH) +
                    " Ebenen verschachtelt");
  }

  void close() {
    --depth_;
    if (!open_.empty()) open_.pop_back();
  }

  int depth_ = 0;
  bool top_is_object_ = false;
  bool in_error_ = false;  // the current top-level member is `error`
  std::optional<json> error_;
  std::vector<json*> open_;  // the containers open inside the error value
  std::string key_;
};

// Every failure, of reading or of the JSON, is the answer "?".
std::string json_error_line(const byte_reader& read) {
  try {
    error_member_handler handler;
    scan_json(read, handler);
    return handler.line();
  } catch (const std::exception&) {
    return "?";
  }
}

}  // namespace

std::string json_error_text(std::string_view input) {
  return json_error_line(reader_of(input));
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
  std::string line = json_error_line(read_standard_input);
  drain_standard_input();
  print_line(line);
}
