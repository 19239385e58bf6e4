#include "findmy/owner.h"

#include "failure.h"
#include "output.h"
#include "text.h"

namespace {

// Name members are texts; a member of another kind carries no name.
std::string name_member(const json& record, const char* key) {
  if (!record.is_object()) return "";
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

// The full name, else first and last name joined. Empty text when neither
// gives a name.
std::string full_or_joined_name(const json& record) {
  if (std::string full = name_member(record, "fullName"); !full.empty()) return full;
  return trimmed(name_member(record, "firstName") + " " + name_member(record, "lastName"));
}

std::string owner_name(const json& record) {
  if (std::string name = full_or_joined_name(record); !name.empty()) return name;
  // Only reached when both are white space or empty: shown as they are.
  if (std::string first = name_member(record, "firstName"); !first.empty()) return first;
  return name_member(record, "lastName");
}

const json& family_members(const json& user_info) {
  static const json none = json::object();
  if (!user_info.is_object()) return none;
  auto it = user_info.find("membersInfo");
  if (it == user_info.end()) return none;
  if (!it->is_object()) throw failure("Ungültige Familiendaten (membersInfo ist kein Objekt)");
  return *it;
}

}  // namespace

std::string dsid_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return to_json_text(value);
}

std::string resolve_owner(const json& content, const json& user_info, const std::string& my_dsid) {
  if (!truthy_member(content, "fmlyShare")) return "Ich";

  std::string owner_dsid;
  if (truthy_member(content, "ownerDsid"))
    owner_dsid = dsid_text(content.at("ownerDsid"));
  else if (truthy_member(content, "dsid"))
    owner_dsid = dsid_text(content.at("dsid"));

  const json& members = family_members(user_info);
  if (!owner_dsid.empty()) {
    if (auto it = members.find(owner_dsid); it != members.end()) {
      if (std::string name = owner_name(*it); !name.empty()) return name;
    }
  }

  // In a family of two, the one other member owns every shared device.
  const json* lone_other = nullptr;
  int others = 0;
  for (const auto& [dsid, record] : members.items()) {
    if (dsid == my_dsid) continue;
    ++others;
    lone_other = &record;
  }
  if (others == 1) {
    if (std::string name = full_or_joined_name(*lone_other); !name.empty()) return name;
  }
  return "Familie";
}
