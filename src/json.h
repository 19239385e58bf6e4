// JSON values as Pingolo holds them (member order kept), reading a document,
// and the truthiness the service's records are read with.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

using json = nlohmann::ordered_json;

// Parses a whole document, keeping member order and integer versus float
// (integers beyond 64 bits become floats). Of duplicate keys the last value
// counts, at the place of the first. Malformed JSON, invalid UTF-8, a leading
// byte order mark or text after the document raises a failure.
json parse_json(std::string_view text);

// Truthiness of a JSON value: false, null, 0, "", [] and {} are not truthy.
bool truthy(const json& value);
// Same for a member that may be absent (absent is not truthy). Non-objects
// have no members.
bool truthy_member(const json& object, const char* key);
