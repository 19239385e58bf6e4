// The code window's text-message offer: what it offers (text_message_choice,
// which the caller hands to show_2fa_dialog), a line "Keinen Code erhalten?",
// one button per trusted number, and a status line that says where a code
// went or why it did not. Part of the code dialog (signin/dialogs.cpp).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "signin/tk.h"

namespace tkui {

// What the code window offers when the code pushed to the devices does not
// come: a text message to one of the account's trusted numbers.
struct text_message_choice {
  // The numbers as the service masked them, in its order: one button each,
  // "SMS an " and the number, for the first few (a number too long for the
  // window cut, with "…"). None: no offer, the window is as without.
  std::vector<std::string> numbers;
  // Set when the service has already texted the code to this number: the
  // window says so instead of pointing to the devices, and offers nothing.
  std::string texted;
  // Texts a code to numbers[i], on a worker thread, once per button press
  // and never two at once. Empty text when sent, otherwise why not (German,
  // shown in the window). A failure it raises ends the dialog, and
  // show_2fa_dialog raises it.
  std::function<std::string(size_t)> send;
  // Shown in the status line from the start when not empty: why the code
  // pushed to the devices is not coming (German).
  std::string notice;
};

// The offer while its window is open.
struct text_offer {
  bool sending = false;     // a text is under way: the buttons are disabled
  bool ok_waiting = false;  // confirmed meanwhile: the window's "ok" runs once it has gone
};

// The instruction text of a code window whose code the service has texted
// by itself to `number`.
std::string texted_instructions(const std::string& number);

// How many numbers the window offers (the service's first ones), and how
// many characters of a number a button shows.
constexpr size_t MAX_OFFERED_NUMBERS = 5;
constexpr size_t MAX_NUMBER_LENGTH = 32;

// A button's text for `number`: on one line, cut to MAX_NUMBER_LENGTH
// characters with "…" when longer.
std::string number_label(const std::string& number);

// Builds the offer in the frame ".f" of the code window, below its code
// field `code_entry`; call right after that field is packed, before the
// button row, so that Tab from the field reaches the number buttons first, in
// their order. Without numbers only the status line is built, and only for
// a notice; with neither, nothing. A press (mouse, space bar, or Return on
// the focused button) sends one text on a worker thread while the window
// stays usable; whatever the outcome, the keyboard focus then goes back to
// the code field. The window must define the command "ok". `offer` must
// outlive the window's event loop.
void add_text_offer(tk_app& tk, const text_message_choice& choice, const std::string& code_entry,
                    text_offer& offer);

// Once the whole window is packed, before it is placed: fixes the offer's
// size, with room for a status line of up to four lines at the window's
// width, so that no status shown later moves or resizes the window.
void hold_offer_size(tk_app& tk);

// Presses the number button that has the keyboard focus; false when none
// has it.
bool press_focused_number(tk_app& tk);

// The window was confirmed while a text is under way: "ok" runs again once
// it has gone; the status line says so meanwhile.
void confirm_after_text(tk_app& tk, text_offer& offer);

}  // namespace tkui
