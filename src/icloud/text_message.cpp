#include "icloud/text_message.h"

#include <initializer_list>
#include <regex>

#include "failure.h"
#include "icloud/wire.h"
#include "text.h"

namespace {

// The member at `path` below `root`, when each step is an object that has it.
const json* member_at(const json& root, std::initializer_list<const char*> path) {
  const json* at = &root;
  for (const char* name : path)
    if (!(at = find_member(*at, name))) return nullptr;
  return at;
}

bool is_true(const json& object, const char* name) {
  const json* v = find_member(object, name);
  return v && v->is_boolean() && v->get<bool>();
}

// The text of the page's boot data script, or absent when it has none.
std::optional<std::string_view> boot_data(std::string_view page) {
  std::string lower = ascii_lower(std::string(page));
  static const std::regex boot_class(R"(\bclass\s*=\s*["']?[^"'>]*\bboot_args\b)");
  for (size_t at = lower.find("<script"); at != std::string::npos;
       at = lower.find("<script", at + 1)) {
    size_t tag_end = lower.find('>', at);
    if (tag_end == std::string::npos) return std::nullopt;
    if (!std::regex_search(lower.begin() + static_cast<long>(at),
                           lower.begin() + static_cast<long>(tag_end), boot_class))
      continue;
    size_t end = lower.find("</script", tag_end);
    if (end == std::string::npos) return std::nullopt;
    return page.substr(tag_end + 1, end - tag_end - 1);
  }
  return std::nullopt;
}

std::optional<trusted_phone> phone_of(const json& record) {
  if (!record.is_object()) return std::nullopt;
  const json* id = find_member(record, "id");
  const json* number = find_member(record, "numberWithDialCode");
  if (!id || !(id->is_number_integer() || id->is_string())) return std::nullopt;
  if (!number || !number->is_string() || number->get_ref<const std::string&>().empty())
    return std::nullopt;
  return trusted_phone{*id, number->get<std::string>()};
}

bool has_error_code(const json& body, const char* wanted) {
  for (const auto& code : service_error_codes(body))
    if (code == wanted) return true;
  return false;
}

}  // namespace

text_options read_text_options(std::string_view answer) {
  text_options out;
  // Only the part that holds the data is read: the rest of the page is HTML.
  std::optional<std::string_view> script = boot_data(answer);
  std::optional<json> read = read_received_json(script ? *script : answer);
  if (!read) return out;
  const json& doc = *read;
  const json* direct = find_member(doc, "direct");
  const json* verification = nullptr;
  if (script) {
    for (auto path :
         {member_at(doc, {"direct", "twoSV", "bridgeInitiateData", "phoneNumberVerification"}),
          member_at(doc, {"direct", "twoSV", "phoneNumberVerification"})})
      if (path && path->is_object()) {
        verification = path;
        break;
      }
  } else if (doc.is_object()) {
    verification = &doc;
  }
  if (!verification) return out;

  if (const json* list = find_member(*verification, "trustedPhoneNumbers");
      list && list->is_array())
    for (const auto& record : *list)
      if (auto phone = phone_of(record)) out.numbers.push_back(*phone);
  out.hidden = is_true(*verification, "hideSendSMSCodeOption");

  // An account without trusted devices: the page has texted the default number.
  bool no_devices = is_true(*verification, "noTrustedDevices");
  if (direct) {
    const json* has = find_member(*direct, "hasTrustedDevices");
    const json* route = find_member(*direct, "authInitialRoute");
    if ((has && has->is_boolean() && !has->get<bool>()) ||
        (route && route->is_string() && route->get<std::string>() == "auth/verify/phone"))
      no_devices = true;
  }
  if (no_devices) {
    if (const json* fallback = find_member(*verification, "trustedPhoneNumber"))
      out.texted = phone_of(*fallback);
    if (!out.texted && out.numbers.size() == 1) out.texted = out.numbers.front();
  }
  return out;
}

text_answer judge_text_answer(long status, std::string_view body) {
  json answer = read_received_json(body).value_or(json());
  const json* code = find_member(answer, "securityCode");
  auto flag = [&](const char* name) { return code && is_true(*code, name); };
  if (flag("securityCodeLocked") || flag("tooManyCodesValidated"))
    return {false, true, VERIFICATION_LOCKED_TEXT};
  if (has_error_code(answer, "-28248"))
    return {false, false,
            "Apple kann gerade keine SMS an diese Nummer senden. Bitte sp\u00E4ter erneut "
            "versuchen oder eine andere Nummer w\u00E4hlen."};
  if (flag("tooManyCodesSent"))
    return {false, false,
            "Es wurden zu viele Codes gesendet. Bitte den zuletzt erhaltenen Code eingeben."};
  if (flag("securityCodeCooldown"))
    return {false, false, "Bitte einen Moment warten, bevor ein neuer Code angefordert wird."};
  if (status == 503)
    return {false, false,
            "iCloud kann gerade keine SMS senden; bitte sp\u00E4ter erneut versuchen oder den "
            "Code vom Ger\u00E4t eingeben"};
  if (status >= 200 && status < 300) {
    // Sent only when the answer is the service's record of the text: an
    // object naming the number or the code's state. An HTML page, an empty
    // answer, a list: something else answered, and no text may have gone.
    const json* phone = find_member(answer, "phoneNumber");
    if ((phone && phone->is_object()) || (code && code->is_object())) return {true, false, ""};
    return {false, false,
            "iCloud hat das Senden der SMS nicht best\u00E4tigt. Bitte erneut versuchen oder den "
            "Code vom Ger\u00E4t eingeben."};
  }
  return {false, false, "SMS konnte nicht gesendet werden (HTTP " + std::to_string(status) + ")."};
}
