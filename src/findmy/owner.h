// Who owns a device, as the device list shows it.
#pragma once

#include <string>

#include "json.h"

// The name shown as a device's owner: "Ich", a family member's name, or
// "Familie". Raises a failure when a shared device meets a `membersInfo`
// that is not an object.
std::string resolve_owner(const json& content, const json& user_info, const std::string& my_dsid);
