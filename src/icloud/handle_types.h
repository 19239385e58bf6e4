// The plain types the client handle (icloud.h) takes and hands out beside
// itself: what a session is opened for, the code window's text-message
// offer, and what became of a text asked for. They sit beneath the handle so
// that the parts of the client that deal in them (the connection, the
// sign-in policy) need not include the handle.
#pragma once

#include <string>
#include <vector>

// What a session is opened for; it decides what opening may send. Every
// password sign-in shows up for the user (e-mails, lock warnings) and every
// code request pushes a code to all their devices, so only the interactive
// sign-in, which shows the code field, may ask for a code.
enum class session_purpose {
  // The status probe: asks the service whether the saved session still
  // lives (validate), mends it with the saved tokens, and signs in with the
  // password only when nothing saved is usable. A saved session that waits
  // for a code is answered from as it is. Never asks for a code.
  status,
  // Find My work (list, play): with a saved account record nothing is sent
  // on opening; the saved session is taken as it was last seen, and only
  // when Find My refuses it is it mended (accountLogin, then a password
  // sign-in with the trust token). Never asks for a code.
  findmy,
  // The interactive sign-in: resumes a verified session; otherwise signs in
  // afresh with the password, asks for a code to be pushed to the devices,
  // then reads the service's sign-in page (with a short timeout of its own)
  // for the numbers a code can be texted to.
  sign_in,
};

// The code window's text-message offer, for when the code pushed to the
// trusted devices does not come.
struct text_message_offer {
  // The trusted numbers as the service masked them ("+49 •••• •••••42"), in
  // its order; empty when there is nothing to offer.
  std::vector<std::string> numbers;
  // Set when the service has texted the code to this number by itself (an
  // account without trusted devices); nothing more is offered then.
  std::string texted;
  // Why the code pushed to the devices is not coming, when the service said
  // so (German); empty otherwise.
  std::string notice;
};

// What became of a text message asked for.
struct text_message_result {
  bool sent = false;
  std::string refusal;  // why not, in German; empty when sent
};
