// Where Pingolo keeps its files (~/.pingolo) and the keychain service name.
// Process-wide: start-up sets the paths once, before any command runs, and
// nothing changes them afterwards (tests point them elsewhere).
#pragma once

#include <string>

extern std::string DATA_DIR;  // ~/.pingolo
// ~/.pingolo/session: handed to the iCloud client, which keeps the session
// files in it and takes the sign-in turn's lock on the folder above it.
extern std::string SESSION_DIR;
extern std::string ID_FILE;                 // ~/.pingolo/apple_id
extern std::string CACHE_FILE;              // ~/.pingolo/devices_cache.json, written by `list`
extern const std::string KEYCHAIN_SERVICE;  // "Pingolo"

// Points the paths into `home`; creates nothing.
void set_data_paths(const std::string& home);

// Creates DATA_DIR and SESSION_DIR with mode 0700 at start-up; existing ones
// are left as they are, and `home` itself is never created. Raises a failure
// naming the folder that can't be made. (Opening the iCloud client also makes
// the session folder it is given, parents included, mode 0700.)
void create_data_folder();
