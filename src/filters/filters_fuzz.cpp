// libFuzzer target for the JSON path of the filters. For any input:
//  - json_error and format_list end normally (a failure is fine, a crash,
//    sanitizer report or other exception is not); no line format_list prints
//    holds a line break or other control character, and json_error prints a
//    text member as it is and any other value on one line;
//  - the streaming reader behind format_list, with a buffer of any size,
//    prints exactly what a plain reading of the parsed document prints, and
//    accepts exactly what parse_json accepts, decoding to the same document;
//  - a parsed document written in either form reads back to the same values
//    of the same kinds and writes to the same text again; the ASCII-only form
//    holds only bytes 0x20..0x7E and neither form holds a control character;
//  - the input taken as a text (any bytes) is written as a valid JSON text,
//    which reads back unchanged when the input was well-formed UTF-8.
// Build: see PINGOLO_FUZZ in CMakeLists.txt; scripts/test runs it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "failure.h"
#include "filters/device_list.h"
#include "filters/filters.h"
#include "filters/json_scan.h"
#include "output.h"
#include "text.h"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}
void check(bool ok, const char* what) {
  if (!ok) broken(what);
}

struct outcome {
  std::string out;
  bool failed = false;
  bool operator==(const outcome&) const = default;
};

// format_list read the plain way: the whole document, then two walks.
outcome plain_format_list(const json* doc) {
  outcome o;
  o.failed = true;
  if (!doc || !doc->is_array()) return o;
  std::vector<std::string> owners;
  // Every field is printed on its line: line breaks and controls as spaces.
  auto field = [](const json& d, const char* key) {
    return one_line(d[key].get_ref<const std::string&>());
  };
  for (const auto& d : *doc) {
    if (!d.is_object() || !d.contains("owner") || !d["owner"].is_string()) return o;
    std::string owner = field(d, "owner");
    if (std::find(owners.begin(), owners.end(), owner) == owners.end()) owners.push_back(owner);
  }
  o.out = "OWNERS:";
  for (size_t i = 0; i < owners.size(); ++i) o.out += (i ? "|" : "") + owners[i];
  o.out += "\n";
  for (const auto& d : *doc) {
    for (const char* k : {"name", "id", "model"})
      if (!d.contains(k) || !d[k].is_string()) return o;
    if (!d.contains("canPlaySound")) return o;
    o.out += field(d, "owner") + ":" + field(d, "name") + ":" + field(d, "id") + ":" +
             field(d, "model") + ":" + (truthy(d["canPlaySound"]) ? "yes" : "no") + "\n";
  }
  o.failed = false;
  return o;
}

outcome streamed_format_list(std::string_view input, size_t buffer_size) {
  outcome o;
  try {
    device_lines lines = read_device_list(reader_of(input), buffer_size);
    o.out = lines.owners_line;
    for (const auto& block : lines.blocks) o.out += block;
    o.failed = lines.stopped.has_value();
  } catch (const failure&) {
    o.out.clear();
    o.failed = true;
  }
  return o;
}

outcome text_format_list(std::string_view input) {
  outcome o;
  try {
    format_list_text(input, o.out);
  } catch (const failure&) {
    o.failed = true;
  }
  return o;
}

// Same kinds, same values, same member order; -0.0 is not 0.0. Signed and
// unsigned integers are one kind ("-0" reads as a signed 0, "0" unsigned).
bool same(const json& a, const json& b) {
  if (a.is_number_integer() && b.is_number_integer()) return a == b;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::number_float: {
      double x = a.get<double>(), y = b.get<double>();
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case json::value_t::array:
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      auto i = a.begin(), j = b.begin();
      for (; i != a.end(); ++i, ++j) {
        if (a.is_object() && i.key() != j.key()) return false;
        if (!same(*i, *j)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

bool well_formed_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80                 ? 1
                 : b >= 0xC2 && b <= 0xDF ? 2
                 : b >= 0xE0 && b <= 0xEF ? 3
                 : b >= 0xF0 && b <= 0xF4 ? 4
                                          : 0;
    if (len == 0 || i + len > s.size()) return false;
    unsigned cp = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Levels of containers, the outermost counted as one.
int depth_of(const json& v) {
  if (!v.is_structured()) return 0;
  int deepest = 0;
  for (const auto& e : v) deepest = std::max(deepest, depth_of(e));
  return deepest + 1;
}

// A printed answer line: no line break of any kind.
bool is_one_line(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return false;
    if (b == 0xC2 && i + 1 < s.size() && (s[i + 1] & 0xE0) == 0x80) return false;
    if (s.substr(i, 3) == "\u2028" || s.substr(i, 3) == "\u2029") return false;
  }
  return true;
}

void check_round_trip(const json& doc) {
  for (json_form form : {json_form::unescaped, json_form::ascii_only}) {
    std::string text = to_json_text(doc, form);
    for (char c : text) {
      auto b = static_cast<unsigned char>(c);
      check(b >= 0x20, "no control character in written JSON");
      if (form == json_form::ascii_only) check(b <= 0x7E, "ASCII-only form is ASCII");
    }
    json again;
    try {
      again = parse_json(text);
    } catch (const failure&) {
      broken("written JSON reads back");
    }
    check(same(doc, again), "written JSON reads back to the same values");
    check(to_json_text(again, form) == text, "writing is stable");
  }
}

void check_text(std::string_view bytes) {
  json value = std::string(bytes);
  for (json_form form : {json_form::unescaped, json_form::ascii_only}) {
    json again;
    try {
      again = parse_json(to_json_text(value, form));
    } catch (const failure&) {
      broken("any text is written as valid JSON");
    }
    check(again.is_string(), "a text reads back as a text");
    if (well_formed_utf8(bytes)) check(again == value, "a UTF-8 text reads back unchanged");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string error_line = json_error_text(input);

  std::optional<json> doc;
  try {
    doc = parse_json(input);
  } catch (const failure&) {
  }

  std::optional<json> scanned;
  try {
    scanned = scan_to_json(input, 1 + size % 5);
  } catch (const failure&) {
  }
  check(scanned.has_value() == doc.has_value(),
        "the streaming reader accepts what parse_json accepts");
  if (doc && scanned) check(same(*doc, *scanned), "the streaming reader decodes alike");

  outcome plain = plain_format_list(doc ? &*doc : nullptr);
  check(text_format_list(input) == plain, "format_list prints what a plain reading prints");
  check(streamed_format_list(input, 1 + size % 7) == plain, "format_list with a small buffer");

  for (size_t start = 0, end; (end = plain.out.find('\n', start)) != std::string::npos;
       start = end + 1)
    check(is_one_line(std::string_view(plain.out).substr(start, end - start)),
          "format_list lines hold no other line break");
  if (doc) {
    check_round_trip(*doc);
    if (depth_of(*doc) > MAX_RECEIVED_DEPTH) {
      check(error_line == "?", "json_error prints ? for what nests too deep");
    } else if (doc->is_object() && doc->contains("error")) {
      const json& e = (*doc)["error"];
      check(error_line == (e.is_string() ? e.get<std::string>() : one_line(to_json_text(e))),
            "json_error prints the error member");
      if (!e.is_string()) check(is_one_line(error_line), "json_error prints a value on one line");
    } else {
      check(error_line == "?", "json_error prints ? without an error member");
    }
  } else {
    check(error_line == "?", "json_error prints ? for what is not JSON");
  }
  check_text(input);
  return 0;
}
