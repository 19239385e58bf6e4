#include "output.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "failure.h"

namespace {

const char hex_digits[] = "0123456789abcdef";
const char utf8_bom[] = "\xEF\xBB\xBF";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += hex_digits[(unit >> 12) & 0xF];
  out += hex_digits[(unit >> 8) & 0xF];
  out += hex_digits[(unit >> 4) & 0xF];
  out += hex_digits[unit & 0xF];
}

constexpr unsigned replacement_character = 0xFFFD;

// The code point at s[i], advancing i past it. Texts from the JSON reader are
// valid, but failure texts (a library's error message, an answer of the
// service) may not be: a byte that does not start a well-formed sequence comes
// back as U+FFFD and only that byte is consumed.
unsigned next_code_point(std::string_view s, size_t& i) {
  if (auto cp = decode_utf8(s, i)) return *cp;
  ++i;
  return replacement_character;
}

// Whatever bytes a text holds, the document written stays valid UTF-8 (and
// valid JSON): malformed bytes are written as U+FFFD.
void write_string(std::string& out, std::string_view s, json_form form) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      size_t start = i;
      unsigned cp = next_code_point(s, i);
      if (form == json_form::unescaped) {
        if (i - start == 1)  // a malformed byte
          append_utf8(out, cp);
        else
          out.append(s, start, i - start);
      } else if (cp > 0xFFFF) {
        cp -= 0x10000;
        append_u_escape(out, 0xD800 + (cp >> 10));
        append_u_escape(out, 0xDC00 + (cp & 0x3FF));
      } else {
        append_u_escape(out, cp);
      }
      continue;
    }
    ++i;
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (b < 0x20 || (b == 0x7F && form == json_form::ascii_only))
          append_u_escape(out, b);
        else
          out += static_cast<char>(b);
    }
  }
  out += '"';
}

// A float in the shortest text that reads back to the same double: plain
// decimal with a trailing ".0" when whole, exponent form (at least two
// exponent digits) below 1e-4 and from 1e16 up: "0.0001", "1e-05", "1e+16",
// "1234567890123456.0", "-0.0", "5e-324".
void write_float(std::string& out, double v) {
  // The reader refuses NaN and infinities; these only come from our own values.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Infinity" : "Infinity";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // shortest round trip: "-1.2345e+02", "5e-324"
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  if (negative) out += '-';
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    int mag = std::abs(exponent);
    if (mag < 10) out += '0';
    out += std::to_string(mag);
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    size_t int_len = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  }
}

void write_scalar(std::string& out, const json& v, json_form form) {
  switch (v.type()) {
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    // The reader keeps an integer as an integer while it fits in 64 bits
    // (signed, or unsigned when not negative). A longer integer is read as the
    // nearest double and from then on is a float: 123456789012345678901 comes
    // out as 1.2345678901234568e+20, and digits past a double's precision are
    // lost. Nothing the service sends comes near that range.
    case json::value_t::number_float:
      write_float(out, v.get<double>());
      break;
    case json::value_t::string:
      write_string(out, v.get_ref<const std::string&>(), form);
      break;
    default:
      out += "null";
      break;
  }
}

// Walks the document with its own stack, so that no nesting depth a reader
// accepted can exhaust the call stack here.
void write_value(std::string& out, const json& root, json_form form) {
  struct open_container {
    const json* value;
    size_t next;
  };
  std::vector<open_container> stack;
  const json* v = &root;
  for (;;) {
    if (v->is_array() || v->is_object()) {
      out += v->is_array() ? '[' : '{';
      stack.push_back({v, 0});
    } else {
      write_scalar(out, *v, form);
    }
    v = nullptr;
    while (!v && !stack.empty()) {
      auto& top = stack.back();
      bool is_array = top.value->is_array();
      size_t size = top.value->size();
      if (top.next == size) {
        out += is_array ? ']' : '}';
        stack.pop_back();
        continue;
      }
      if (top.next > 0) out += ", ";
      if (is_array) {
        v = &top.value->get_ref<const json::array_t&>()[top.next];
      } else {
        const auto& member = *(top.value->get_ref<const json::object_t&>().begin() + top.next);
        write_string(out, member.first, form);
        out += ": ";
        v = &member.second;
      }
      ++top.next;
    }
    if (!v) return;
  }
}

// White_Space in the Unicode character database.
bool is_unicode_space(unsigned cp) {
  static constexpr unsigned singles[] = {0x09, 0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                         0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  return (cp >= 0x2000 && cp <= 0x200A) ||
         std::find(std::begin(singles), std::end(singles), cp) != std::end(singles);
}

}  // namespace

void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string to_json_text(const json& value, json_form form) {
  std::string out;
  write_value(out, value, form);
  return out;
}

void print_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

json parse_json(std::string_view text) {
  // The reader would skip a leading byte order mark and take a NUL byte for
  // the end of the input, ignoring what follows; neither belongs in JSON.
  if (text.substr(0, 3) == utf8_bom) throw failure("Ungültiges JSON: Byte-Order-Mark am Anfang");
  if (text.find('\0') != std::string_view::npos) throw failure("Ungültiges JSON: NUL-Byte");
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    throw failure(std::string("Ungültiges JSON: ") + e.what());
  }
}

bool truthy(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return false;
    case json::value_t::boolean:
      return v.get<bool>();
    case json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case json::value_t::number_float:
      return v.get<double>() != 0.0;
    // json::empty() is false for every string, so a string is asked itself.
    case json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
      return !v.empty();
    default:
      return false;
  }
}

bool truthy_member(const json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && truthy(*it);
}

std::string utf8_from_tcl(std::string_view text) {
  // ED A0..AF xx is a high half, ED B0..BF xx a low one.
  auto half = [&](size_t i, unsigned char first, unsigned char last) -> std::optional<unsigned> {
    if (i + 3 > text.size() || static_cast<unsigned char>(text[i]) != 0xED) return std::nullopt;
    auto b1 = static_cast<unsigned char>(text[i + 1]), b2 = static_cast<unsigned char>(text[i + 2]);
    if (b1 < first || b1 > last || (b2 & 0xC0) != 0x80) return std::nullopt;
    return 0xD000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto high = half(i, 0xA0, 0xAF);
    auto low = high ? half(i + 3, 0xB0, 0xBF) : std::nullopt;
    if (high && low) {
      append_utf8(out, 0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00));
      i += 6;
    } else {
      out += text[i++];
    }
  }
  return out;
}

void make_one_line(std::string& s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  size_t w = 0;
  for (size_t r = 0; r < s.size();) {
    unsigned char c = byte(r);
    size_t control = 0;  // length of the control character at r
    if (c < 0x20 || c == 0x7F)
      control = 1;
    else if (c == 0xC2 && r + 1 < s.size() && byte(r + 1) >= 0x80 && byte(r + 1) <= 0x9F)
      control = 2;
    else if (c == 0xE2 && r + 2 < s.size() && byte(r + 1) == 0x80 &&
             (byte(r + 2) == 0xA8 || byte(r + 2) == 0xA9))
      control = 3;
    if (control) {
      s[w++] = ' ';
      r += control;
    } else {
      s[w++] = s[r++];
    }
  }
  s.resize(w);
}

std::string one_line(std::string_view text) {
  std::string s(text);
  make_one_line(s);
  return s;
}

std::string trimmed(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end) {
    size_t i = begin;
    if (!is_unicode_space(next_code_point(text, i))) break;
    begin = i;
  }
  while (end > begin) {
    // Step back to the start of the last UTF-8 sequence.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t i = start;
    if (!is_unicode_space(next_code_point(text, i)) || i != end) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::optional<char32_t> decode_utf8(std::string_view text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  size_t length = lead < 0x80             ? 1
                  : (lead & 0xE0) == 0xC0 ? 2
                  : (lead & 0xF0) == 0xE0 ? 3
                  : (lead & 0xF8) == 0xF0 ? 4
                                          : 0;
  if (length == 0 || i + length > text.size()) return std::nullopt;
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  static const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += length;
  return cp;
}

bool valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();)
    if (!decode_utf8(text, i)) return false;
  return true;
}
