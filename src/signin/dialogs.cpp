// The login dialog and the two-factor code dialog.
#include "signin/dialogs.h"

#include <utility>

#include "signin/clipboard_code.h"
#include "signin/text_offer.h"
#include "signin/window.h"
#include "text.h"

namespace tkui {

namespace {

// Title dashes are U+2013; the hint's dash is U+2014, the arrow U+2192.
const char login_title[] = "Pingolo \u2013 Anmelden";
const char login_hint[] =
    "Die Anmeldung bei iCloud kann einen Moment dauern \u2014\n"
    "bitte etwas Geduld nach dem Klick auf \"Anmelden\".";
const char password_bullet[] = "\u25CF";

const char code_title[] = "Pingolo \u2013 Best\u00E4tigung";
const char code_instructions[] =
    "Der Code wurde an Ihre Apple-Ger\u00E4te gesendet.\n"
    "Tippen Sie auf dem iPhone auf den Code \u2192 er wird\n"
    "automatisch hier eingetragen (Universal Clipboard).";

// The variables bound to the entries.
const char apple_id_var[] = "apple_id_text";
const char password_var[] = "password_text";
const char code_var[] = "code_text";

// The Abbrechen / ok row, with what cancels and the keys. Each dialog
// defines its own "ok".
void add_buttons(tk_app& tk, const char* ok_text, bool ok_is_default) {
  tk.call({"ttk::frame", ".f.buttons"});
  tk.call({"pack", ".f.buttons", "-anchor", "e"});
  tk.call({"ttk::button", ".f.buttons.cancel", "-text", "Abbrechen", "-command", "cancel"});
  tk.call({"pack", ".f.buttons.cancel", "-side", "left", "-padx", "6"});
  tk.call({"ttk::button", ".f.buttons.ok", "-text", ok_text, "-command", "ok"});
  if (ok_is_default) tk.call({".f.buttons.ok", "configure", "-default", "active"});
  tk.call({"pack", ".f.buttons.ok", "-side", "left"});
  tk.command("cancel", [&tk] { tk.close(); });
  // Return and Escape belong to the main window, so they work wherever the
  // keyboard focus is, the Abbrechen button included.
  tk.call({"bind", ".", "<Return>", "ok"});
  tk.call({"bind", ".", "<Escape>", "cancel"});
}

}  // namespace

login_result show_login_dialog(const std::string& default_apple_id) {
  login_result result;
  auto root = tk_window(login_title);
  tk_app& tk = *root;
  tk.set_var(apple_id_var, default_apple_id);
  tk.set_var(password_var, "");

  tk.call({"ttk::frame", ".f", "-padding", "28"});
  tk.call({"pack", ".f"});
  tk.call({"ttk::label", ".f.apple_id_label", "-text", "Apple-ID:"});
  tk.call({"pack", ".f.apple_id_label", "-anchor", "w"});
  tk.call({"ttk::entry", ".f.apple_id", "-textvariable", apple_id_var, "-width", "38"});
  tk.call({"pack", ".f.apple_id", "-pady", "3 14"});
  tk.call({"ttk::label", ".f.password_label", "-text", "Passwort:"});
  tk.call({"pack", ".f.password_label", "-anchor", "w"});
  tk.call({"ttk::entry", ".f.password", "-textvariable", password_var, "-show", password_bullet,
           "-width", "38"});
  tk.call({"pack", ".f.password", "-pady", "3 4"});
  tk.call({"ttk::label", ".f.hint", "-text", login_hint, "-foreground", "#777", "-justify",
           "center", "-font", "Helvetica 11"});
  tk.call({"pack", ".f.hint", "-pady", "14 18"});
  add_buttons(tk, "Anmelden", true);

  tk.command("ok", [&tk, &result] {
    if (!tk.alive()) return;
    // Taken before anything is sent: a code on the clipboard now belongs to
    // an earlier sign-in. On X11 the read runs the event loop until the
    // clipboard's owner answers, and a key pressed meanwhile may have ended
    // the dialog already.
    clipboard_marker clip = system_clipboard(tk)->change_marker();
    if (!tk.alive()) return;
    result.clipboard_at_confirm = std::move(clip);
    result.apple_id = trimmed(tk.get_var(apple_id_var).value_or(""));
    result.password = tk.get_var(password_var).value_or("");
    tk.close();
  });
  tk.call({"focus", default_apple_id.empty() ? ".f.apple_id" : ".f.password"});

  center(tk);
  if (on_window_ready) on_window_ready(tk);
  tk.run();
  return result;
}

std::optional<std::string> show_2fa_dialog(clipboard_marker clipboard_at_login,
                                           const text_message_choice& texts) {
  std::optional<std::string> result;
  text_offer offer;
  bool auto_submitted = false;
  clipboard_seen seen{std::move(clipboard_at_login), std::nullopt};
  auto root = tk_window(code_title);
  tk_app& tk = *root;
  auto clipboard = system_clipboard(tk);
  tk.set_var(code_var, "");

  tk.call({"ttk::frame", ".f", "-padding", "28"});
  tk.call({"pack", ".f"});
  tk.call({"ttk::label", ".f.title", "-text", "Zwei-Faktor-Code", "-font", "Helvetica 14 bold"});
  tk.call({"pack", ".f.title"});
  std::string instructions =
      texts.texted.empty() ? code_instructions : texted_instructions(texts.texted);
  tk.call({"ttk::label", ".f.instructions", "-text", instructions, "-foreground", "#555",
           "-justify", "center"});
  tk.call({"pack", ".f.instructions", "-pady", "6 18"});
  tk.call({"ttk::entry", ".f.code", "-textvariable", code_var, "-width", "9", "-font",
           "Helvetica 28", "-justify", "center"});
  tk.call({"pack", ".f.code", "-pady", "0 22"});
  add_text_offer(tk, texts, ".f.code", offer);
  add_buttons(tk, "OK", false);
  // Return on a number button presses it (Tab leads there from the code
  // field); anywhere else it confirms, as OK does.
  tk.command("return_key", [&tk] {
    if (tk.alive() && !press_focused_number(tk)) tk.call({"ok"});
  });
  tk.call({"bind", ".", "<Return>", "return_key"});

  tk.command("ok", [&tk, &result, &offer] {
    // A pending automatic ok after the user already ended the dialog does nothing.
    if (!tk.alive()) return;
    // The code is verified where the text under way decides: after it.
    if (offer.sending) {
      confirm_after_text(tk, offer);
      return;
    }
    result = trimmed(tk.get_var(code_var).value_or(""));
    tk.close();
  });
  // Read on the main thread between events; once a code is taken, the watch
  // stops for good, so the user's later edits are what ok returns.
  tk.command("check_clipboard", [&tk, &auto_submitted, &seen, &clipboard] {
    if (auto_submitted || !tk.alive()) return;
    std::string entry = tk.get_var(code_var).value_or("");
    if (auto code = take_new_code(*clipboard, seen, entry)) {
      tk.set_var(code_var, *code);
      auto_submitted = true;
      tk.call({"after", "800", "ok"});
      return;
    }
    tk.call({"after", "400", "check_clipboard"});
  });
  tk.call({"focus", ".f.code"});

  hold_offer_size(tk);
  center(tk);
  if (on_window_ready) on_window_ready(tk);
  tk.call({"check_clipboard"});
  tk.run();
  return result;
}

}  // namespace tkui
