// The pieces of `list` below the command: one device's summary and the
// account's own dsid. Pure functions of the service's records.
#pragma once

#include <string>

#include "findmy/owner.h"
#include "json.h"

// The signed-in account's dsid from its account record (`dsInfo` → `dsid`);
// empty text when either is missing or not truthy.
std::string account_dsid(const json& account_data);

// The device list entry for one device record: id, name, model, deviceClass,
// owner, canPlaySound, battery, in this order. Present members are copied as
// received whatever their value; missing ones become "" (battery: -1).
// Raises what resolve_owner raises.
json device_summary(const json& content, const family_names& family);
