#include "icloud/text_message.h"

#include <initializer_list>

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

// Strict on purpose of the callers' defaults: a missing member, the text "true" or the number 1
// all count as false.
bool is_true(const json& object, const char* name) {
  const json* v = find_member(object, name);
  return v && v->is_boolean() && v->get<bool>();
}

// A script tag longer than this is no boot data tag: it is passed over
// unread, so one crafted tag costs no more than its length to skip.
constexpr size_t LONGEST_SCRIPT_TAG = 4096;

bool html_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Whether the attributes of one tag (the text between "<script" and its
// '>', lower-cased) hold a class attribute with the word boot_args. Read the
// way a browser reads them: names end at a space, '/', '=' or the end; a
// value is quoted or runs to the next space; the first class attribute is
// the one that counts. One pass over the text.
bool has_boot_class(std::string_view attributes) {
  size_t i = 0, n = attributes.size();
  while (i < n) {
    while (i < n && (html_space(attributes[i]) || attributes[i] == '/')) ++i;
    size_t name_start = i;
    while (i < n && !html_space(attributes[i]) && attributes[i] != '/' && attributes[i] != '=') ++i;
    std::string_view name = attributes.substr(name_start, i - name_start);
    while (i < n && html_space(attributes[i])) ++i;
    std::string_view value;
    if (i < n && attributes[i] == '=') {
      ++i;
      while (i < n && html_space(attributes[i])) ++i;
      if (i < n && (attributes[i] == '"' || attributes[i] == '\'')) {
        size_t close = attributes.find(attributes[i], i + 1);
        if (close == std::string_view::npos) close = n;
        value = attributes.substr(i + 1, close - i - 1);
        i = close < n ? close + 1 : n;
      } else {
        size_t value_start = i;
        while (i < n && !html_space(attributes[i])) ++i;
        value = attributes.substr(value_start, i - value_start);
      }
    }
    if (name != "class") continue;
    for (size_t w = 0; w < value.size();) {
      while (w < value.size() && html_space(value[w])) ++w;
      size_t word_start = w;
      while (w < value.size() && !html_space(value[w])) ++w;
      if (value.substr(word_start, w - word_start) == "boot_args") return true;
    }
    return false;
  }
  return false;
}

// The text of the page's boot data script, or absent when it has none. The
// page is the service's to write, so it is read by hand in one pass: each
// "<script" tag is read up to its '>' and the scan goes on after it, so
// every character is looked at a bounded number of times.
std::optional<std::string_view> boot_data(std::string_view page) {
  std::string lower = ascii_lower(std::string(page));
  const std::string_view text = lower;
  constexpr std::string_view open = "<script";
  for (size_t at = text.find(open); at != std::string_view::npos; at = text.find(open, at)) {
    size_t after_name = at + open.size();
    size_t tag_end = text.find('>', after_name);
    if (tag_end == std::string_view::npos) return std::nullopt;
    // "<scripts" or "<script-x" are other tags.
    bool script = after_name == tag_end || html_space(text[after_name]) || text[after_name] == '/';
    if (script && tag_end - at <= LONGEST_SCRIPT_TAG &&
        has_boot_class(text.substr(after_name, tag_end - after_name))) {
      size_t end = text.find("</script", tag_end);
      if (end == std::string_view::npos) return std::nullopt;
      return page.substr(tag_end + 1, end - tag_end - 1);
    }
    at = tag_end + 1;
  }
  return std::nullopt;
}

std::optional<trusted_phone> phone_of(const json& record) {
  if (!record.is_object()) return std::nullopt;
  const json* id = find_member(record, "id");
  const json* number = find_member(record, "numberWithDialCode");
  if (!id || !(id->is_number_integer() || id->is_string())) return std::nullopt;
  // The type test has to come before get_ref, which throws for a value that is not a string.
  if (!number || !number->is_string() || number->get_ref<const std::string&>().empty())
    return std::nullopt;
  // The id is kept as JSON, so the text "12" does not become the number 12.
  return trusted_phone{*id, number->get<std::string>()};
}

// The codes arrive here as text even when the service sent numbers, so one spelling of the wanted
// code is enough.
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
  // An HTML page without boot data is parsed whole, fails as JSON and yields the empty result.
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
        // The first path that leads to an object wins; lists from both places are never merged.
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
    // Only an explicit false counts. A missing hasTrustedDevices says nothing about the account.
    const json* has = find_member(*direct, "hasTrustedDevices");
    const json* route = find_member(*direct, "authInitialRoute");
    if ((has && has->is_boolean() && !has->get<bool>()) ||
        (route && route->is_string() && route->get<std::string>() == "auth/verify/phone"))
      no_devices = true;
  }
  if (no_devices) {
    if (const json* fallback = find_member(*verification, "trustedPhoneNumber"))
      out.texted = phone_of(*fallback);
    // With several numbers and no usable default, texted stays empty, as nothing here tells which
    // number got the code.
    if (!out.texted && out.numbers.size() == 1) out.texted = out.numbers.front();
  }
  return out;
}

bool verification_locked(const json& answer) {
  const json* code = find_member(answer, "securityCode");
  return code && (is_true(*code, "securityCodeLocked") || is_true(*code, "tooManyCodesValidated"));
}

text_answer judge_text_answer(long status, std::string_view body) {
  json answer = read_received_json(body).value_or(json());
  const json* code = find_member(answer, "securityCode");
  auto flag = [&](const char* name) { return code && is_true(*code, name); };
  if (verification_locked(answer)) return {false, true, VERIFICATION_LOCKED_TEXT};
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
