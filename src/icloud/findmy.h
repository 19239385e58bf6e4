// Inside the iCloud client: Find My's device list, on a connection. The
// client handle (icloud.h) hands device_service to it. Only src/icloud/
// includes this.
#pragma once

#include <memory>
#include <string>

#include "icloud/connection.h"
#include "json.h"

// One listing of Find My's devices on a connection: its latest answer (from
// initClient, or from refreshClient once `refreshed`), which is not part of
// the saved session. The devices of the listing share it: a device gets at
// most one refresh per listing, and what it brings serves them all.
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
