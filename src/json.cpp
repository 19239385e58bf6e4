#include "json.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "failure.h"
#include "text.h"

namespace {

const char utf8_bom[] = "\xEF\xBB\xBF";

}  // namespace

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

json parse_received_json(std::string_view text) {
  // Counted over the text, so a deep document or a huge object is refused
  // without building it. Only brackets and commas outside strings count;
  // where the text is no JSON the count may be off, but then the parser
  // refuses it before that point. `members` holds, per open container, the
  // commas seen in it so far for an object, and no count for an array.
  int depth = 0;
  bool in_string = false;
  constexpr size_t in_array = static_cast<size_t>(-1);
  std::vector<size_t> members;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_RECEIVED_DEPTH)
        throw failure("Ungültiges JSON: mehr als " + std::to_string(MAX_RECEIVED_DEPTH) +
                      " Ebenen");
      members.push_back(c == '{' ? 0 : in_array);
    } else if (c == ']' || c == '}') {
      --depth;
      if (!members.empty()) members.pop_back();
    } else if (c == ',' && !members.empty() && members.back() != in_array) {
      if (++members.back() >= MAX_RECEIVED_MEMBERS)
        throw failure("Ungültiges JSON: ein Objekt mit mehr als " +
                      std::to_string(MAX_RECEIVED_MEMBERS) + " Einträgen");
    }
  }
  return parse_json(text);
}

std::optional<json> read_received_json(std::string_view text) {
  try {
    return parse_received_json(text);
  } catch (const failure&) {
    return std::nullopt;
  }
}

namespace {

// The value of the \u escape at `at` (pointing at the backslash), or -1.
long escape_value(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long value = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    char c = text[i];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

std::string mend_received_text(std::string_view text) {
  static const char replacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      size_t start = i;
      if (decode_utf8(text, i)) {
        out.append(text.substr(start, i - start));
      } else {
        out += replacement;
        ++i;
      }
    } else if (in_string && c == '\\') {
      long value = escape_value(text, i);
      if (value >= 0xD800 && value <= 0xDBFF) {
        long low = escape_value(text, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(text.substr(i, 12));
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
        }
      } else if (value >= 0xDC00 && value <= 0xDFFF) {
        out += "\\ufffd";
        i += 6;
      } else {
        out.append(text.substr(i, std::min<size_t>(2, text.size() - i)));
        i += 2;
      }
    } else if (c == '"') {
      in_string = !in_string;
      out += c;
      ++i;
    } else if (!in_string && (c == '-' || (c >= '0' && c <= '9'))) {
      size_t end = i;
      while (end < text.size() && number_char(text[end])) ++end;
      std::string number(text.substr(i, end - i));
      double value = std::strtod(number.c_str(), nullptr);
      out += std::isinf(value) ? "null" : number;
      i = end;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

const json* find_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() ? &*it : nullptr;
}

const json* object_member(const json& object, const char* key) {
  const json* member = find_member(object, key);
  return member && member->is_object() ? member : nullptr;
}

std::string text_member(const json& object, const char* key) {
  const json* member = find_member(object, key);
  return member && member->is_string() ? member->get<std::string>() : "";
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
