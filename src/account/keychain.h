// The password in the user's keychain: one generic-password item per Apple ID
// under the service KEYCHAIN_SERVICE. macOS: Keychain Services; Linux: the
// Secret Service through libsecret.
#pragma once

#include <optional>
#include <string>

// Adds the item or replaces its password in place. Never fails the caller: a
// keychain that refuses is skipped (on Linux with one line on standard error
// saying why; macOS says nothing).
void save_password(const std::string& apple_id, const std::string& password);
// The stored password exactly as stored (empty text for an empty password),
// or absent when there is no item or no keychain to ask (on Linux, a keychain
// that can't be asked says why in one line on standard error).
std::optional<std::string> load_password(const std::string& apple_id);
