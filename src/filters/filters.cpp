#include "filters.h"

#include <cstdio>
#include <unordered_set>
#include <vector>

#include "failure.h"
#include "output.h"

namespace {

std::string read_standard_input() {
  std::string data;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) data.append(buf, n);
  return data;
}

const std::string& text_member(const json& device, const char* key, size_t index) {
  if (!device.is_object()) throw failure("Eintrag " + std::to_string(index) + " ist kein Objekt");
  auto it = device.find(key);
  if (it == device.end())
    throw failure("Eintrag " + std::to_string(index) + " hat kein Feld \"" + key + "\"");
  if (!it->is_string())
    throw failure("Feld \"" + std::string(key) + "\" von Eintrag " + std::to_string(index) +
                  " ist kein Text");
  return it->get_ref<const std::string&>();
}

}  // namespace

void format_list_text(std::string_view input, std::string& out) {
  json devices = parse_json(input);
  if (!devices.is_array()) throw failure("Eingabe ist keine Geräteliste");

  std::vector<const std::string*> owners;
  std::unordered_set<std::string_view> seen;
  for (size_t i = 0; i < devices.size(); ++i) {
    const std::string& owner = text_member(devices[i], "owner", i);
    if (seen.insert(owner).second) owners.push_back(&owner);
  }

  out += "OWNERS:";
  for (size_t i = 0; i < owners.size(); ++i) {
    if (i) out += '|';
    out += *owners[i];
  }
  out += '\n';

  for (size_t i = 0; i < devices.size(); ++i) {
    const json& d = devices[i];
    const std::string& owner = text_member(d, "owner", i);
    const std::string& name = text_member(d, "name", i);
    const std::string& id = text_member(d, "id", i);
    const std::string& model = text_member(d, "model", i);
    auto sound = d.find("canPlaySound");
    if (sound == d.end())
      throw failure("Eintrag " + std::to_string(i) + " hat kein Feld \"canPlaySound\"");
    out += owner;
    out += ':';
    out += name;
    out += ':';
    out += id;
    out += ':';
    out += model;
    out += truthy(*sound) ? ":yes\n" : ":no\n";
  }
}

std::string json_error_text(std::string_view input) {
  try {
    json doc = parse_json(input);
    if (!doc.is_object()) return "?";
    auto it = doc.find("error");
    if (it == doc.end()) return "?";
    if (it->is_string()) return it->get<std::string>();
    // Not text (our writers never do this): its JSON text, which is one line.
    return to_json_text(*it);
  } catch (const std::exception&) {
    return "?";
  }
}

void cmd_format_list() {
  std::string input = read_standard_input();
  std::string out;
  try {
    format_list_text(input, out);
  } catch (...) {
    std::fwrite(out.data(), 1, out.size(), stdout);
    throw;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

void cmd_json_error() { print_line(json_error_text(read_standard_input())); }
