#include "json.h"

#include <cstdint>
#include <vector>

#include "failure.h"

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
