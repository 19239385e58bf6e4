// Inside the iCloud client: the text-message route of the two-factor sign-in,
// for when the code pushed to the trusted devices does not come. Where the
// identity service lists the account's trusted phone numbers, and what its
// answer to a text request means. Only src/icloud/ includes this.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

// One trusted phone number. The number is the service's masked form
// (`numberWithDialCode`, e.g. "+49 •••• •••••42"): shown as it is, never
// stored or logged.
struct trusted_phone {
  json id;             // as the service sent it; ids are not always 1
  std::string number;  // masked by the service
};

// What the answer to GET {auth} says about texting a code.
struct text_options {
  std::vector<trusted_phone> numbers;  // in the service's order
  // hideSendSMSCodeOption: the service offers no text message.
  bool hidden = false;
  // The account has no trusted device, and fetching the page has already
  // texted a code to this number: a second text would spoil that code.
  std::optional<trusted_phone> texted;
};

// Reads the trusted phone numbers from the answer to GET {auth}: since 2026
// an HTML page whose boot data (the JSON of <script type="application/json"
// class="boot_args">) holds them under
// direct.twoSV.bridgeInitiateData.phoneNumberVerification, on older pages
// under direct.twoSV.phoneNumberVerification; before that, the answer was
// the same object as JSON. Tried in that order. Records without an id or a
// number text are left out. An answer that can't be read gives no numbers.
// The service has moved this list before: this is the one function to change.
text_options read_text_options(std::string_view answer);

// What the answer to a text request (PUT or POST {auth}/verify/phone) means:
// sent only for a 2xx that is the service's JSON object for the text (with
// `phoneNumber` or `securityCode`), and none of its refusals.
struct text_answer {
  bool sent = false;
  // Too many wrong codes: no code can be verified for now.
  bool locked = false;
  // Why not, in German for the code window (or, when locked, for the error
  // line); empty when sent.
  std::string text;
};
text_answer judge_text_answer(long status, std::string_view body);

// Too many wrong codes: the service's answer to a code or a text
// (`securityCode.securityCodeLocked` or `.tooManyCodesValidated`) says no
// code can be verified for now.
bool verification_locked(const json& answer);

// The failure text when verification is locked.
inline const char* const VERIFICATION_LOCKED_TEXT =
    "Best\u00E4tigung vor\u00FCbergehend gesperrt: zu viele falsche Codes; bitte sp\u00E4ter "
    "erneut anmelden";
