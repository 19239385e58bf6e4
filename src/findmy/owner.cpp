#include "findmy/owner.h"

#include <cstdint>

#include "failure.h"
#include "output.h"
#include "text.h"

namespace {

// The full name, else first and last name joined. Empty text when neither
// gives a name. Name members are texts (text_member): a member of another
// kind carries no name.
std::string full_or_joined_name(const json& record) {
  if (std::string full = text_member(record, "fullName"); !full.empty()) return full;
  return trimmed(text_member(record, "firstName") + " " + text_member(record, "lastName"));
}

std::string owner_name(const json& record) {
  if (std::string name = full_or_joined_name(record); !name.empty()) return name;
  // Only reached when both are white space or empty: shown as they are.
  if (std::string first = text_member(record, "firstName"); !first.empty()) return first;
  return text_member(record, "lastName");
}

}  // namespace

std::string dsid_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return to_json_text(value);
}

family_names family_of(const json& user_info, const std::string& my_dsid) {
  family_names family;
  if (!user_info.is_object()) return family;
  auto members = user_info.find("membersInfo");
  if (members == user_info.end()) return family;
  if (!members->is_object()) {
    family.members_invalid = true;
    return family;
  }
  const json* lone_other = nullptr;
  int others = 0;
  for (const auto& [dsid, record] : members->items()) {
    family.by_dsid.emplace(dsid, owner_name(record));
    if (dsid == my_dsid) continue;
    ++others;
    lone_other = &record;
  }
  // In a family of two, the one other member owns every shared device.
  if (others == 1) family.lone_other = full_or_joined_name(*lone_other);
  return family;
}

std::string resolve_owner(const json& content, const family_names& family) {
  if (!truthy_member(content, "fmlyShare")) return "Ich";
  if (family.members_invalid)
    throw failure("Ungültige Familiendaten (membersInfo ist kein Objekt)");

  std::string owner_dsid;
  if (truthy_member(content, "ownerDsid"))
    owner_dsid = dsid_text(content.at("ownerDsid"));
  else if (truthy_member(content, "dsid"))
    owner_dsid = dsid_text(content.at("dsid"));

  if (!owner_dsid.empty()) {
    auto it = family.by_dsid.find(owner_dsid);
    if (it != family.by_dsid.end() && !it->second.empty()) return it->second;
  }
  if (!family.lone_other.empty()) return family.lone_other;
  return "Familie";
}
