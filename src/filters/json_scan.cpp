/*
 * Parses JSON in one forward pass over a small refillable buffer and reports each value to a
 * handler. The scanner's run() is a state machine with an explicit stack of open containers
 * instead of recursion; its read functions take bytes through peek(), next() and fill(). Decoded
 * texts and numbers land in two reused strings, so a handler must copy what it wants to keep.
 * Every syntax fault leaves through fail() as an exception. scan_to_json feeds text in memory
 * through the same path and lets document_builder assemble the events into a value.
 */
#include "filters/json_scan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "failure.h"
#include "text.h"

namespace {

// Bytes that stand for themselves inside a string: printable ASCII but the
// quote and the backslash.
constexpr std::array<bool, 256> plain_bytes = [] {
  // Whatever stays false makes read_string leave its fast loop: control characters, the quote, the
  // backslash and all bytes from 0x80 up. DEL (0x7F) is true, since JSON bars only bytes below
  // 0x20.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Takes an int so that -1, the end of the input, can be passed and is no space; skip_space relies
// on that to stop. JSON knows just these four, fewer than std::isspace accepts.
bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// Good for one document. It keeps references to the reader and the handler, so both must outlive
// it.
class scanner {
 public:
  // Members are initialised in the order of their declaration, so size_ must stay before buffer_,
  // and buffer_ before the pointers. A size of 0 becomes 1, because a read of 0 bytes would look
  // like the end of the input. Both pointers start equal, which makes the first access fill the
  // buffer.
  scanner(const byte_reader& read, json_handler& handler, size_t buffer_size)
      : read_(read),
        handler_(handler),
        size_(buffer_size ? buffer_size : 1),
        buffer_(new char[size_]),  // left uninitialised: read() fills it
        p_(buffer_.get()),
        end_(buffer_.get()) {}

  // For "[1]" the states are: value (opens the array), first_element, value (reads 1), after_value
  // (closes the array), and after_value again, which finds the end of the input and returns.
  void run() {
    enum { value, first_element, first_key, key, after_value } state = value;
    for (;;) {
      switch (state) {
        case value: {
          char opened = read_value();
          state = opened == '{' ? first_key : opened == '[' ? first_element : after_value;
          break;
        }
        // A closing bracket is accepted without a value only here. After a comma the state is
        // `value`, where "]" can't start anything, so "[]" passes and "[1,]" fails.
        case first_element:  // just after "["
          if (skip_space() == ']') {
            ++p_;
            open_.pop_back();
            handler_.end_array();
            state = after_value;
          } else {
            state = value;
          }
          break;
        case first_key:  // just after "{"
          if (skip_space() == '}') {
            ++p_;
            open_.pop_back();
            handler_.end_object();
            state = after_value;
            break;
          }
          // An object that isn't empty goes on as after a comma. The `key` state itself doesn't
          // accept "}", which rules out a trailing comma.
          [[fallthrough]];
        case key:
          if (skip_space() != '"') fail("Name erwartet");
          ++p_;
          // The handler is asked before the text is read, so what it doesn't need is never
          // collected. It may therefore receive a shortened name.
          read_string(handler_.text_needed(true));
          handler_.key(text_);
          if (skip_space() != ':') fail("\":\" erwartet");
          ++p_;
          state = value;
          break;
        case after_value: {
          int c = skip_space();
          if (open_.empty()) {
            if (c != -1) fail("Text nach dem Ende des Dokuments");
            return;
          }
          // A copy, since the entry is popped before the handler call is chosen by it.
          char container = open_.back();
          if (c == ',') {
            ++p_;
            state = container == '{' ? key : value;
          } else if (c == (container == '{' ? '}' : ']')) {
            ++p_;
            open_.pop_back();
            container == '{' ? handler_.end_object() : handler_.end_array();
          } else {
            fail(container == '{' ? "\",\" oder \"}\" erwartet" : "\",\" oder \"]\" erwartet");
          }
          break;
        }
      }
    }
  }

 private:
  // Counts from 1 and names the byte at p_, the next one unread. Code that has already consumed
  // the offending byte steps back with --p_ first.
  [[noreturn]] void fail(const char* what) {
    throw failure("Ungültiges JSON bei Byte " + std::to_string(offset_ + (p_ - data()) + 1) + ": " +
                  what);
  }

  const char* data() const { return buffer_.get(); }

  // Makes at least one byte available; false at the end of the input.
  bool fill() {
    if (p_ < end_) return true;
    if (at_end_) return false;
    // Must come before the read, while end_ still tells how many bytes the old buffer held. A
    // refill happens only once all of them are consumed, and it invalidates pointers into the
    // buffer.
    offset_ += end_ - data();
    size_t n = read_(buffer_.get(), size_);
    p_ = data();
    end_ = data() + n;
    if (n == 0) at_end_ = true;
    return n > 0;
  }

  // The next byte without consuming it, -1 at the end.
  int peek() { return fill() ? static_cast<unsigned char>(*p_) : -1; }
  // Without the cast, byte 0xFF could turn into -1 where char is signed and pass for the end of
  // the input.
  int next() { return fill() ? static_cast<unsigned char>(*p_++) : -1; }

  // Leaves the returned byte unread. Unless the result is -1, the byte is in the buffer and a
  // caller may step over it with ++p_.
  int skip_space() {
    for (;;) {
      int c = peek();
      if (!is_space(c)) return c;
      ++p_;
    }
  }

  // Reads a scalar, or the opening of a container (returned: '{' or '[').
  char read_value() {
    int c = skip_space();
    switch (c) {
      case '{':
      case '[':
        ++p_;
        open_.push_back(static_cast<char>(c));
        c == '{' ? handler_.start_object() : handler_.start_array();
        return static_cast<char>(c);
      case '"':
        ++p_;
        read_string(handler_.text_needed(false));
        handler_.string(text_);
        return 0;
      case 't':
        read_literal("true"), handler_.boolean(true);
        return 0;
      case 'f':
        read_literal("false"), handler_.boolean(false);
        return 0;
      case 'n':
        read_literal("null"), handler_.null();
        return 0;
      case -1:
        fail("Wert erwartet, Ende der Eingabe");
      default:
        if (c != '-' && !is_digit(c)) fail("Wert erwartet");
        read_number();
        handler_.number(number_);
        return 0;
    }
  }

  // Doesn't look at what follows the word: in "nullx" the x is left for after_value, which rejects
  // it.
  void read_literal(const char* word) {
    for (const char* w = word; *w; ++w)
      if (next() != static_cast<unsigned char>(*w)) fail("ungültiges Wort");
  }

  void read_number() {
    number_.clear();
    auto take = [&] { number_ += static_cast<char>(*p_++); };
    auto digits = [&] {
      size_t n = 0;
      while (is_digit(peek())) take(), ++n;
      return n;
    };
    if (peek() == '-') take();
    // A leading zero ends the integer part. In "01" the number is "0", and the 1 then fails in
    // after_value.
    if (peek() == '0') {
      take();
    } else if (digits() == 0) {
      fail("Ziffer erwartet");
    }
    // The largest double has 309 digits before the point, so up to 300 characters can't overflow
    // without an exponent, and the conversion is skipped. Digits after the point never matter
    // here. "1e400" is refused, but "1e-400" becomes 0, which is finite, and passes.
    bool may_overflow = number_.size() > 300;
    if (peek() == '.') {
      take();
      if (digits() == 0) fail("Ziffer nach \".\" erwartet");
    }
    if (peek() == 'e' || peek() == 'E') {
      take();
      if (peek() == '+' || peek() == '-') take();
      if (digits() == 0) fail("Ziffer im Exponenten erwartet");
      may_overflow = true;
    }
    // Only an exponent or some 309 digits reach past the largest double.
    if (may_overflow && !std::isfinite(std::strtod(number_.c_str(), nullptr)))
      fail("Zahl außerhalb des Bereichs");
  }

  // Takes exactly four digits; the end of the input counts as a wrong digit. "00e4" gives 14 * 16
  // + 4 = 228.
  unsigned hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      int c = next();
      int d = is_digit(c)              ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) fail("ungültige \\u-Folge");
      v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
  }

  void read_escape() {
    int c = next();
    switch (c) {
      case '"':
        text_ += '"';
        return;
      case '\\':
        text_ += '\\';
        return;
      case '/':
        text_ += '/';
        return;
      case 'b':
        text_ += '\b';
        return;
      case 'f':
        text_ += '\f';
        return;
      case 'n':
        text_ += '\n';
        return;
      case 'r':
        text_ += '\r';
        return;
      case 't':
        text_ += '\t';
        return;
      case 'u':
        break;
      default:
        fail("ungültige Escape-Folge");
    }
    unsigned cp = hex4();
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("zweite Hälfte eines Surrogatpaars ohne erste");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (next() != '\\' || next() != 'u') fail("Surrogatpaar ohne zweite Hälfte");
      unsigned low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail("Surrogatpaar ohne zweite Hälfte");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(text_, cp);
  }

  // One UTF-8 sequence whose lead byte `lead` (0x80 and up) was just read;
  // only the well-formed sequences of RFC 3629 pass.
  void read_utf8(int lead) {
    int more;
    int low = 0x80, high = 0xBF;  // range of the second byte
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. They end
    // in the last branch, as do stray continuation bytes and anything above 0xF4.
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2;
      // The narrower ranges shut out overlong forms (after 0xE0 and 0xF0), surrogates (after 0xED)
      // and code points past U+10FFFF (after 0xF4).
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      --p_;  // point at the lead byte
      fail("ungültiges UTF-8");
    }
    text_ += static_cast<char>(lead);
    for (int i = 0; i < more; ++i) {
      int c = peek();
      // Peeks first, so the fault names the byte that doesn't fit. At the end of the input c is
      // -1, below either range, so a cut sequence fails too.
      if (c < (i == 0 ? low : 0x80) || c > (i == 0 ? high : 0xBF)) fail("ungültiges UTF-8");
      text_ += static_cast<char>(*p_++);
    }
  }

  // The rest of a string whose opening quote was read, into text_: its first
  // `keep` bytes (the whole of it is checked all the same).
  void read_string(size_t keep) {
    // `keep` counts bytes, so a shortened text may end in the middle of a UTF-8 sequence.
    text_.clear();
    for (;;) {
      // Cut after each piece, so at most a buffer's worth more is ever held.
      if (text_.size() > keep) text_.resize(keep);
      if (!fill()) fail("Text ohne schließendes \"");
      // Plain bytes are appended as one run instead of singly. The pointer stays valid because
      // nothing refills the buffer before the append.
      const char* run = p_;
      while (p_ < end_ && plain_bytes[static_cast<unsigned char>(*p_)]) ++p_;
      text_.append(run, p_ - run);
      // The buffer ran out inside the string: go round again to cut and refill.
      if (p_ == end_) continue;
      int c = static_cast<unsigned char>(*p_++);
      if (c == '"') {
        // The cut at the top of the loop hasn't seen the piece added in this pass.
        if (text_.size() > keep) text_.resize(keep);
        return;
      }
      if (c == '\\') {
        read_escape();
      } else if (c < 0x20) {
        --p_;
        fail("Steuerzeichen in einem Text");
      } else {
        read_utf8(c);
      }
    }
  }

  const byte_reader& read_;
  json_handler& handler_;
  size_t size_;
  std::unique_ptr<char[]> buffer_;
  const char* p_;
  const char* end_;
  size_t offset_ = 0;  // bytes before the buffer
  bool at_end_ = false;
  std::vector<char> open_;  // '{' or '[' for each open container
  std::string text_;
  std::string number_;
};

}  // namespace

void scan_json(const byte_reader& read, json_handler& handler, size_t buffer_size) {
  scanner(read, handler, buffer_size).run();
}

bool number_truthy(std::string_view text) {
  bool is_float = text.find_first_of(".eE") != std::string_view::npos;
  // An integer is zero exactly when it has no digit from 1 to 9, so its length doesn't matter.
  // That test would be wrong for "0e7", so fractions and exponents are converted. The copy gives
  // strtod the terminating NUL that a string_view lacks.
  if (!is_float) return text.find_first_of("123456789") != std::string_view::npos;
  return std::strtod(std::string(text).c_str(), nullptr) != 0.0;
}

byte_reader reader_of(std::string_view input) {
  // Holds a view that shrinks with each call, not a copy of the text, so the text must outlive the
  // reader. Once the view is empty the result is 0, the end of the input.
  return [input](char* buffer, size_t size) mutable {
    size_t n = std::min(size, input.size());
    std::memcpy(buffer, input.data(), n);
    input.remove_prefix(n);
    return n;
  };
}

namespace {

// Rebuilds the document from the events. open_ points into doc itself; that holds because only the
// innermost open container grows, so no array moves its elements while one of them is still open.
class document_builder : public json_handler {
 public:
  json doc;
  void null() override { put(json(nullptr)); }
  void boolean(bool v) override { put(json(v)); }
  void number(std::string_view text) override { put(parse_json(text)); }
  void string(const std::string& text) override { put(json(text)); }
  // One key is enough: put() uses it when the value starts, before a nested object can overwrite
  // it.
  void key(const std::string& text) override { key_ = text; }
  void start_object() override { open_.push_back(put(json::object())); }
  void start_array() override { open_.push_back(put(json::array())); }
  void end_object() override { open_.pop_back(); }
  void end_array() override { open_.pop_back(); }

 private:
  // Stores the value as the document, as a new array element or under the last key, and returns
  // its final place so that containers can be filled there. A repeated key overwrites the earlier
  // value.
  json* put(json v) {
    if (open_.empty()) return &(doc = std::move(v));
    json& parent = *open_.back();
    if (parent.is_array()) return &parent.emplace_back(std::move(v));
    return &(parent[key_] = std::move(v));
  }
  std::vector<json*> open_;
  std::string key_;
};

}  // namespace

json scan_to_json(std::string_view input, size_t buffer_size) {
  document_builder builder;
  // The temporary reader lives until this statement ends, which covers the scanner's reference to
  // it.
  scan_json(reader_of(input), builder, buffer_size);
  return std::move(builder.doc);
}
