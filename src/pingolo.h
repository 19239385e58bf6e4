// Process entry: start-up steps, the command table and the usage text.
#pragma once

#include <string>

// Sets the data paths (data_folder.h) from the home directory (HOME, else the
// user database) and creates the data folder in it; the home directory itself is
// never created. Returns empty text when the folders are there, else why they
// are not (the filters and `apple_id` run all the same).
std::string start_up();

// Runs one command; returns the exit status. A failure that no command
// handles ends with status 1 and one diagnostic line on standard error,
// after whatever was printed already.
int run_pingolo(int argc, char** argv);
