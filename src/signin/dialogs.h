// The sign-in dialogs: the login dialog and the two-factor code dialog, in
// the common frame of signin/window.h. German texts; Tk with themed widgets.
//
// Every function here runs on the main thread, and each dialog owns the main
// window "." of the run's one interpreter from creation to destruction;
// dialogs never overlap.
#pragma once

#include <optional>
#include <string>

#include "signin/clipboard.h"
#include "signin/text_offer.h"

namespace tkui {

struct login_result {
  std::optional<std::string> apple_id;  // trimmed
  std::optional<std::string> password;  // exactly as typed
  // The clipboard's marker at the moment the user confirmed; the code dialog
  // takes only content that arrived after it.
  clipboard_marker clipboard_at_confirm;
};

// Asks for Apple ID and password, the ID field filled with `default_apple_id`.
// Both slots are present (possibly empty text) when the user confirmed, both
// absent when the user cancelled or closed the window.
login_result show_login_dialog(const std::string& default_apple_id = "");

// Asks for the verification code and fills it in by itself when a six-digit
// code shows up on the clipboard after `clipboard_at_login` (the login
// dialog's clipboard_at_confirm): a code copied for an earlier sign-in is
// never sent as this one's. Under the code field, `texts` is offered. The
// code trimmed (possibly empty text, not checked), or absent when the user
// cancelled or closed the window. Confirmed while a text is under way, the
// window stays until it has gone (and says so), so the code is verified
// where it belongs. Return confirms wherever the keyboard focus is, except
// on a number button, which it presses.
std::optional<std::string> show_2fa_dialog(clipboard_marker clipboard_at_login,
                                           const text_message_choice& texts = {});

}  // namespace tkui
