// The code window's text-message offer: a line "Keinen Code erhalten?", one
// button per trusted number, and a status line that says where a code went
// or why it did not. Part of the code dialog (signin/dialogs.cpp).
#pragma once

#include <string>

#include "signin/dialogs.h"
#include "signin/tk.h"

namespace tkui {

// The offer while its window is open.
struct text_offer {
  bool sending = false;     // a text is under way: the buttons are disabled
  bool ok_waiting = false;  // confirmed meanwhile: the window's "ok" runs once it has gone
};

// The instruction text of a code window whose code the service has texted
// by itself to `number`.
std::string texted_instructions(const std::string& number);

// Builds the offer in the frame ".f" of the code window, below its code
// field `code_entry`; call right after that field is packed, before the
// button row, so that Tab from the field reaches the number buttons first, in
// their order. Does nothing when `choice` has no numbers. A press (mouse or
// space bar) sends one text on a worker thread while the window stays usable;
// whatever the outcome, the keyboard focus then goes back to the code field.
// The window must define the command "ok". `offer` must outlive the window's
// event loop.
void add_text_offer(tk_app& tk, const text_message_choice& choice, const std::string& code_entry,
                    text_offer& offer);

}  // namespace tkui
