// Inside the iCloud client: sign-in policy, on a connection. The client
// handle (icloud.h) hands its members to these. Only src/icloud/ includes
// this.
#pragma once

#include <string>
#include <vector>

#include "icloud/connection.h"
#include "icloud/icloud.h"

// Opens the session for `purpose` (see session_purpose): resumes the saved
// one or signs in with the connection's password, as the purpose allows.
void begin_session(icloud_connection& s, session_purpose purpose);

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
bool verify_device_code(icloud_connection& s, const std::string& code);
// Texts a code to the number at `which` of the options read on opening.
text_message_result send_text(icloud_connection& s, size_t which);

// Two-step verification: the trusted devices, a code sent to one, and the
// code checked (then accountLogin). False for a wrong code.
std::vector<json> trusted_devices(icloud_connection& s);
void send_two_step_code(icloud_connection& s, const json& device);
bool verify_two_step_code(icloud_connection& s, const json& device, const std::string& code);
