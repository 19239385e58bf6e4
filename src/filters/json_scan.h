// A streaming JSON reader for long inputs: it hands each value to a handler as
// it reads and keeps nothing but a buffer and the kinds of the open
// containers, so memory does not grow with the input and any nesting depth is
// fine. It accepts exactly what parse_json accepts: RFC 8259 JSON in UTF-8,
// no byte order mark, no NUL byte, numbers within the range of a double.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "json.h"

// Fills `buffer` with up to `size` bytes and returns how many; 0 at the end.
// Raises a failure when the input can't be read.
using byte_reader = std::function<size_t(char* buffer, size_t size)>;

// What the reader found, in document order. Texts arrive decoded (escapes
// resolved) and stay valid only for the call; numbers arrive as written.
class json_handler {
 public:
  virtual ~json_handler() = default;
  virtual void null() = 0;
  virtual void boolean(bool value) = 0;
  virtual void number(std::string_view text) = 0;
  virtual void string(const std::string& text) = 0;
  virtual void key(const std::string& text) = 0;
  virtual void start_object() = 0;
  virtual void end_object() = 0;
  virtual void start_array() = 0;
  virtual void end_array() = 0;
  // How many bytes of the next text (a member name when `key`) the handler
  // will look at. The reader still checks the whole text but keeps no more
  // than that, so a handler that wants little of a document never holds a
  // long text it ignores.
  virtual size_t text_needed(bool key) const {
    (void)key;
    return static_cast<size_t>(-1);
  }
};

// Reads one document and then the input to its end (only white space may
// follow). At the first fault raises a failure "Ungültiges JSON …", after
// handing over the events before it.
void scan_json(const byte_reader& read, json_handler& handler, size_t buffer_size = 1 << 16);

// A byte_reader over text already in memory.
byte_reader reader_of(std::string_view input);

// The whole document read through scan_json and rebuilt as a value (numbers
// read back through parse_json, so integer and float stay apart). Raises a
// failure where scan_json does. Lets checks hold the streaming reader against
// parse_json.
json scan_to_json(std::string_view input, size_t buffer_size = 1 << 16);

// Truthiness of a number as scan_json hands it over: 0, -0, 0.0, 0e7 and
// values too small for a double (1e-400) are not truthy.
bool number_truthy(std::string_view text);
