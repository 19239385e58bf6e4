// Inside the iCloud client: Find My's device list, on a connection. The
// client handle (icloud.h) hands device_service to it. Only src/icloud/
// includes this.
#pragma once

#include <string>

#include "icloud/connection.h"

// initClient (a refused session is mended once), then refreshClient while a
// family member not marked slow is loading, within the bound (see
// icloud_api::device_service); the answer is the connection's findmy_answer().
void load_devices(icloud_connection& s, const std::string& wanted_id);
