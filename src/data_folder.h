// Where Pingolo keeps its files (~/.pingolo) and the keychain service name.
// Process-wide: start-up sets the paths once, before any command runs, and
// nothing changes them afterwards (tests point them elsewhere).
#pragma once

#include <string>

extern std::string DATA_DIR;                // ~/.pingolo
extern std::string SESSION_DIR;             // ~/.pingolo/session, owned by the iCloud client
extern std::string ID_FILE;                 // ~/.pingolo/apple_id
extern std::string CACHE_FILE;              // ~/.pingolo/devices_cache.json, written by `list`
extern const std::string KEYCHAIN_SERVICE;  // "Pingolo"

// Points the paths into `home`; creates nothing.
void set_data_paths(const std::string& home);

// Creates DATA_DIR and SESSION_DIR with mode 0700; existing ones are left as
// they are, and `home` itself is never created. The only place that creates
// them. Raises a failure naming the folder that can't be made.
void create_data_folder();
