// Inside the iCloud client: the forms on the wire that the connection and
// the steps above it share — a request body as text, and how an answer is
// judged and read. Only src/icloud/ includes this.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "icloud/http.h"
#include "json.h"

inline bool accepted(const http_response& r) {
  return r.status >= 200 && r.status < 300;
}

// "Unerwartete Antwort von iCloud (HTTP <status>)".
[[noreturn]] void unexpected_status(long status);
// "iCloud-Sitzung abgelaufen": the service no longer takes the session, and
// this run can't renew it.
[[noreturn]] void session_expired();

// A request body as JSON text; a failure (not a crash) for text that is not
// UTF-8, such as an Apple ID or code with broken characters.
std::string body_text(const json& body);

// The body as JSON; a failure when it is not JSON or not an object.
json json_object_body(const http_response& r);
// The same for a reader that gives up: the body, or none when it is not a
// JSON object.
std::optional<json> object_body(const http_response& r);

// The codes of an identity service refusal (`serviceErrors`, on some steps
// `service_errors`), as text, in the answer's order; none when it has none.
std::vector<std::string> service_error_codes(const json& body);
