// Process entry: start-up steps, the command table and the usage text.
#pragma once

#include <string>

// Set once at start-up, never changed afterwards.
extern std::string SESSION_DIR;             // ~/.pingolo/session, owned by the iCloud client
extern std::string ID_FILE;                 // ~/.pingolo/apple_id
extern const std::string KEYCHAIN_SERVICE;  // "Pingolo"

// Computes the paths from the home directory (HOME, else the user database)
// and creates ~/.pingolo and SESSION_DIR in it; the home directory itself is
// never created. Returns empty text when the folders are there, else why they
// are not (the filters and `apple_id` run all the same).
std::string start_up();

// Runs one command; returns the exit status. A failure that no command
// handles ends with status 1 and one diagnostic line on standard error,
// after whatever was printed already.
int run_pingolo(int argc, char** argv);
