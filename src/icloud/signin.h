// Inside the iCloud client: sign-in policy, on a connection. The client
// handle (icloud.h) hands its members to these. Only src/icloud/ includes
// this.
#pragma once

#include <string>
#include <vector>

#include "icloud/connection.h"
#include "icloud/handle_types.h"
#include "icloud/text_message.h"

// The text-message route of one interactive sign-in, which its handle keeps
// for the code window: what the service's sign-in page offered for texting a
// code (the numbers are the service's masked forms, kept in memory only),
// why the code pushed to the devices is not coming, and the number a code
// was texted to. Empty for any other session.
struct text_route {
  text_options options;
  // Why the code pushed to the devices is not coming, when the service said
  // so; shown in the code window.
  std::string push_refusal;
  // The id of the number a code was texted to: once set, codes are verified
  // on the phone route. Null while the code is a device's.
  json texted_to;
};

// Opens the session for the connection's purpose (see session_purpose):
// resumes the saved one or signs in with the connection's password, as the
// purpose allows. The interactive sign-in that will show the code window
// asks for the code to be pushed and fills `texts`.
void begin_session(icloud_connection& s, text_route& texts);

// Mends a session that Find My refused (450, 421): accountLogin with the
// saved tokens, else one password sign-in with the trust token. Never asks
// for a code; a session that then waits for one is a needs_code failure.
void mend_session(icloud_connection& s);

// A failure while the account still waits for a code (a handle opened
// without checking that, used for Find My).
void ensure_verified(const icloud_connection& s);

// The two-factor code, on the device route or, once a code was texted, on
// the phone route and, refused there, once more on the device route; then
// trust and accountLogin. False for a wrong code; a failure when
// verification is locked.
bool verify_device_code(icloud_connection& s, const text_route& texts, const std::string& code);
// The code window's offer of `texts`.
text_message_offer text_offer_of(const text_route& texts);
// Texts a code to the number at `which` of the options read on opening.
text_message_result send_text(icloud_connection& s, text_route& texts, size_t which);

// Two-step verification: the trusted devices, a code sent to one, and the
// code checked (then accountLogin). False for a wrong code.
std::vector<json> trusted_devices(icloud_connection& s);
void send_two_step_code(icloud_connection& s, const json& device);
bool verify_two_step_code(icloud_connection& s, const json& device, const std::string& code);
