// Who owns a device, as the device list shows it.
#pragma once

#include <string>

#include "json.h"

// A dsid as text: a string unchanged, a number in its decimal form (any
// other value in its JSON text, which matches no member key).
std::string dsid_text(const json& value);

// The name shown as a device's owner: "Ich", a family member's name, or
// "Familie". Raises a failure when a shared device meets a `membersInfo`
// that is not an object.
std::string resolve_owner(const json& content, const json& user_info, const std::string& my_dsid);
