// Who owns a device, as the device list shows it.
#pragma once

#include <map>
#include <string>

#include "json.h"

// A dsid as text: a string unchanged, a number in its decimal form (any
// other value in its JSON text, which matches no member key).
std::string dsid_text(const json& value);

// The family information read once for a whole list, so that each device
// costs one lookup by dsid however many members there are.
struct family_names {
  std::map<std::string, std::string> by_dsid;  // each member's name (may be empty)
  // In a family of the account and one other member: that member's full or
  // joined name; empty otherwise.
  std::string lone_other;
  bool members_invalid = false;  // membersInfo is there but no object
};
family_names family_of(const json& user_info, const std::string& my_dsid);

// The name shown as a device's owner: "Ich", a family member's name, or
// "Familie". Raises a failure when a shared device meets a `membersInfo`
// that is not an object.
std::string resolve_owner(const json& content, const family_names& family);
