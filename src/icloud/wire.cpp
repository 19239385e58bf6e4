/*
 * Turns JSON values into request text and answers back into JSON, and raises the German failures
 * for answers that can't be used. Both body readers parse with read_received_json and insist on an
 * object; they differ only in that json_object_body throws where object_body returns nothing.
 */
#include "icloud/wire.h"

#include "failure.h"

[[noreturn]] void unexpected_status(long status) {
  throw failure("Unerwartete Antwort von iCloud (HTTP " + std::to_string(status) + ")");
}

[[noreturn]] void session_expired() {
  throw failure("iCloud-Sitzung abgelaufen");
}

std::string body_text(const json& body) {
  try {
    return body.dump();
  } catch (const json::exception&) {
    throw failure("Ungültige Zeichen in der Anfrage an iCloud");
  }
}

json json_object_body(const http_response& r) {
  std::optional<json> body = read_received_json(r.body);
  if (!body) throw failure("Unerwartete Antwort von iCloud (kein JSON)");
  if (!body->is_object()) throw failure("Unerwartete Antwort von iCloud (kein JSON-Objekt)");
  return std::move(*body);
}

std::optional<json> object_body(const http_response& r) {
  std::optional<json> body = read_received_json(r.body);
  if (!body || !body->is_object()) return std::nullopt;
  return body;
}

std::vector<std::string> service_error_codes(const json& body) {
  std::vector<std::string> codes;
  // Both spellings are read, so an answer with both gives the codes of serviceErrors first.
  for (const char* name : {"serviceErrors", "service_errors"}) {
    const json* errors = find_member(body, name);
    if (!errors || !errors->is_array()) continue;
    // A numeric code is dumped, so -28248 and "-28248" give the same text. Entries without a code
    // are skipped.
    for (const auto& e : *errors)
      if (const json* code = find_member(e, "code"))
        codes.push_back(code->is_string() ? code->get<std::string>() : code->dump());
  }
  return codes;
}
