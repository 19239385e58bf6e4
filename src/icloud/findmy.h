// Inside the iCloud client: Find My's device list, on a connection, and the
// sound of one listed device. The client handle (icloud.h) hands
// device_service and the members of its devices to it. Only src/icloud/
// includes this.
#pragma once

#include <memory>
#include <string>

#include "icloud/connection.h"
#include "json.h"

// One listing of Find My's devices on a connection: its latest answer (from
// initClient, or from refreshClient when `refreshed`), which is not part of
// the saved session. The listed devices share it: once a refreshClient has
// renewed it, no device sends another, and each reads its fresh record here.
struct findmy_listing {
  std::shared_ptr<icloud_connection> connection;
  json answer;
  bool refreshed = false;
};

// initClient (a refused session is mended once), then refreshClient while a
// family member not marked slow is loading, within the bound (see
// icloud_api::device_service); the listing holds the last answer.
std::shared_ptr<findmy_listing> load_devices(std::shared_ptr<icloud_connection> s,
                                             const std::string& wanted_id);

// Whether the device `content`, a record of `listing`, can play its sound
// now (see icloud_device::sound_ready). A refresh it sends renews the
// listing, and the device's record in it replaces `content`.
bool sound_ready(findmy_listing& listing, json& content);
// playSound for the device `content` (see icloud_device::start_sound).
void start_sound(icloud_connection& s, const json& content);
