// The saved Apple ID (a text file).
#pragma once

#include <string>

// The saved Apple ID, trimmed; empty text when there is none or the file
// can't be read or decoded.
std::string load_apple_id();
// Stores `aid` trimmed, with no line end. Raises a failure when it can't.
void save_apple_id(const std::string& aid);
