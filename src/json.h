// JSON values as Pingolo holds them (member order kept), reading a document,
// and the truthiness the service's records are read with.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

using json = nlohmann::ordered_json;

// Parses a whole document, keeping member order and integer versus float
// (integers beyond 64 bits become floats). Of duplicate keys the last value
// counts, at the place of the first. Malformed JSON, invalid UTF-8, a leading
// byte order mark or text after the document raises a failure.
json parse_json(std::string_view text);

// How deep a document received from outside (a service answer, the session
// file, what the filters read) may nest. Copying, comparing and writing
// a value recurse once per level, so an unbounded depth would end the process.
constexpr int MAX_RECEIVED_DEPTH = 512;

// How many members an object received from outside may have. Members are
// found by walking them in order, so reading an object costs the square of
// its size; no answer of the service comes near this (a family has a handful
// of members, a device record some dozens).
constexpr size_t MAX_RECEIVED_MEMBERS = 10000;

// parse_json for text received from outside: a document nested deeper than
// MAX_RECEIVED_DEPTH containers, or with an object of more than
// MAX_RECEIVED_MEMBERS members, raises a failure before anything is built.
json parse_received_json(std::string_view text);
// The same for a reader that gives up on such text: the document, or none
// when the text is no JSON or nests too deep.
std::optional<json> read_received_json(std::string_view text);

// The text of a received document with what would make the reader refuse
// the whole of it for one bad value mended in place: each byte that is no
// part of valid UTF-8 becomes U+FFFD, a \u escape of a lone surrogate half
// becomes \ufffd, and a number too large for a double (1e999) becomes null.
// For answers where one bad record must not cost the others.
std::string mend_received_text(std::string_view text);

// Members of a received record, for readers that take what is there. Non-
// objects have no members. The member `key` of `object`, of any type (null
// when it has none); the same when it is an object (else null), and its text
// when it is a text (else empty text).
const json* find_member(const json& object, const char* key);
const json* object_member(const json& object, const char* key);
std::string text_member(const json& object, const char* key);

// Truthiness of a JSON value: false, null, 0, "", [] and {} are not truthy.
bool truthy(const json& value);
// Same for a member that may be absent (absent is not truthy). Non-objects
// have no members.
bool truthy_member(const json& object, const char* key);
