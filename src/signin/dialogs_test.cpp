// The login and code dialogs on the test display, shown in this process and
// driven from a second thread with xdotool and xclip, as a person would.
#include "signin/dialogs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "gui_driver.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using gui::ready_hook;
using gui::window_facts;
using gui::with_driver;

const char login_title[] = "Pingolo \u2013 Anmelden";
const char code_title[] = "Pingolo \u2013 Best\u00E4tigung";

// The clipboard's marker now, as the login dialog takes it when confirmed.
clipboard_marker clipboard_now() {
  tkui::tk_app tk;
  return system_clipboard(tk)->change_marker();
}

// Both dialogs end in the same Abbrechen / ok row.
void record_buttons(window_facts& facts, tkui::tk_app& tk) {
  facts.packing(tk, ".f.buttons", "-anchor");
  facts.record(tk, "button order", {"pack", "slaves", ".f.buttons"});
  facts.option(tk, ".f.buttons.cancel", "-text");
  facts.packing(tk, ".f.buttons.cancel", "-padx");
  facts.option(tk, ".f.buttons.ok", "-text");
  facts.option(tk, ".f.buttons.ok", "-default");
}

// Finds the window, then plays the steps on it; a screenshot named `screen`
// is taken after the steps that come before "shot" (if any).
void drive(const std::string& title, const std::vector<std::string>& steps,
           const std::string& screen = "") {
  std::string id = gui::find_window(title);
  ASSERT_FALSE(id.empty()) << title << " did not show";
  std::vector<std::string> before = steps, after;
  if (auto shot = std::find(steps.begin(), steps.end(), "shot"); shot != steps.end()) {
    before.assign(steps.begin(), shot);
    after.assign(shot + 1, steps.end());
  }
  gui::keyboard(id, before);
  if (!screen.empty()) {
    gui::expect_placed(id, title);
    gui::screenshot(id, screen);
  }
  if (!after.empty()) gui::keyboard(id, after);
}

TEST(LoginDialog, LayoutAndTexts) {
  NEED_DISPLAY();
  window_facts facts;
  ready_hook hook([&](tkui::tk_app& tk) {
    facts.record(tk, "title", {"wm", "title", "."});
    facts.option(tk, ".f", "-padding");
    facts.option(tk, ".f.apple_id_label", "-text");
    facts.packing(tk, ".f.apple_id_label", "-anchor");
    facts.option(tk, ".f.apple_id", "-width");
    facts.packing(tk, ".f.apple_id", "-pady");
    facts.option(tk, ".f.password_label", "-text");
    facts.packing(tk, ".f.password_label", "-anchor");
    facts.option(tk, ".f.password", "-show");
    facts.option(tk, ".f.password", "-width");
    facts.packing(tk, ".f.password", "-pady");
    facts.option(tk, ".f.hint", "-text");
    facts.option(tk, ".f.hint", "-foreground");
    facts.option(tk, ".f.hint", "-justify");
    facts.option(tk, ".f.hint", "-font");
    facts.packing(tk, ".f.hint", "-pady");
    record_buttons(facts, tk);
  });
  with_driver(
      [] {
        drive(login_title, {"type:pw", "shot", "Escape"}, "login");
      },
      [] { return tkui::show_login_dialog("anna@example.com"); });
  const std::map<std::string, std::string> expected = {
      {"title", login_title},
      {".f -padding", "28"},
      {".f.apple_id_label -text", "Apple-ID:"},
      {".f.apple_id_label pack -anchor", "w"},
      {".f.apple_id -width", "38"},
      {".f.apple_id pack -pady", "3 14"},
      {".f.password_label -text", "Passwort:"},
      {".f.password_label pack -anchor", "w"},
      {".f.password -show", "\u25CF"},
      {".f.password -width", "38"},
      {".f.password pack -pady", "3 4"},
      {".f.hint -text",
       "Die Anmeldung bei iCloud kann einen Moment dauern \u2014\n"
       "bitte etwas Geduld nach dem Klick auf \"Anmelden\"."},
      {".f.hint -foreground", "#777"},
      {".f.hint -justify", "center"},
      {".f.hint -font", "Helvetica 11"},
      {".f.hint pack -pady", "14 18"},
      {".f.buttons pack -anchor", "e"},
      {"button order", ".f.buttons.cancel .f.buttons.ok"},
      {".f.buttons.cancel -text", "Abbrechen"},
      {".f.buttons.cancel pack -padx", "6"},
      {".f.buttons.ok -text", "Anmelden"},
      {".f.buttons.ok -default", "active"},
  };
  EXPECT_EQ(facts.values, expected);
}

TEST(LoginDialog, KeysAsAPersonPressesThem) {
  NEED_DISPLAY();
  struct login_case {
    const char* name;
    std::string saved_id;
    std::vector<std::string> steps;
    std::optional<std::string> apple_id, password;
  };
  const login_case cases[] = {
      {"saved ID filled in, focus in the password field",
       "anna@example.com",
       {"type:geheim 1", "Return"},
       "anna@example.com",
       "geheim 1"},
      {"no saved ID: focus in the ID field; ID trimmed, password not",
       "",
       {"type:  bob@example.com  ", "Tab", "type: pw ", "Return"},
       "bob@example.com",
       " pw "},
      {"Tab from the password lands on Abbrechen: space there cancels",
       "anna@example.com",
       {"type:pw", "Tab", "space"},
       std::nullopt,
       std::nullopt},
      {"Return on the Abbrechen button confirms",
       "anna@example.com",
       {"type:pw", "Tab", "Return"},
       "anna@example.com",
       "pw"},
      {"Escape cancels", "anna@example.com", {"type:pw", "Escape"}, std::nullopt, std::nullopt},
      {"empty password confirmed is empty text",
       "anna@example.com",
       {"Return"},
       "anna@example.com",
       ""},
  };
  for (const auto& c : cases) {
    auto result = with_driver([&] { drive(login_title, c.steps); },
                              [&] { return tkui::show_login_dialog(c.saved_id); });
    EXPECT_EQ(result.apple_id, c.apple_id) << c.name;
    EXPECT_EQ(result.password, c.password) << c.name;
  }
}

TEST(CodeDialog, LayoutAndTexts) {
  NEED_DISPLAY();
  window_facts facts;
  ready_hook hook([&](tkui::tk_app& tk) {
    facts.record(tk, "title", {"wm", "title", "."});
    facts.option(tk, ".f", "-padding");
    facts.option(tk, ".f.title", "-text");
    facts.option(tk, ".f.title", "-font");
    facts.option(tk, ".f.instructions", "-text");
    facts.option(tk, ".f.instructions", "-foreground");
    facts.option(tk, ".f.instructions", "-justify");
    facts.packing(tk, ".f.instructions", "-pady");
    facts.option(tk, ".f.code", "-width");
    facts.option(tk, ".f.code", "-font");
    facts.option(tk, ".f.code", "-justify");
    facts.packing(tk, ".f.code", "-pady");
    record_buttons(facts, tk);
  });
  with_driver(
      [] {
        drive(code_title, {"type:12", "shot", "Escape"}, "code");
      },
      [] { return tkui::show_2fa_dialog(clipboard_now()); });
  const std::map<std::string, std::string> expected = {
      {"title", code_title},
      {".f -padding", "28"},
      {".f.title -text", "Zwei-Faktor-Code"},
      {".f.title -font", "Helvetica 14 bold"},
      {".f.instructions -text",
       "Der Code wurde an Ihre Apple-Ger\u00E4te gesendet.\n"
       "Tippen Sie auf dem iPhone auf den Code \u2192 er wird\n"
       "automatisch hier eingetragen (Universal Clipboard)."},
      {".f.instructions -foreground", "#555"},
      {".f.instructions -justify", "center"},
      {".f.instructions pack -pady", "6 18"},
      {".f.code -width", "9"},
      {".f.code -font", "Helvetica 28"},
      {".f.code -justify", "center"},
      {".f.code pack -pady", "0 22"},
      {".f.buttons pack -anchor", "e"},
      {"button order", ".f.buttons.cancel .f.buttons.ok"},
      {".f.buttons.cancel -text", "Abbrechen"},
      {".f.buttons.cancel pack -padx", "6"},
      {".f.buttons.ok -text", "OK"},
      {".f.buttons.ok -default", "normal"},
  };
  EXPECT_EQ(facts.values, expected);
}

TEST(CodeDialog, CodeOnTheClipboardIsTakenAndConfirmedByItself) {
  NEED_DISPLAY();
  struct clip_case {
    const char* name;
    std::string clip;
    std::string code;
  };
  const clip_case cases[] = {
      {"six digits", "123456", "123456"},
      {"white space and a line end around them", " 123456\n", "123456"},
      {"Arabic-Indic digits", "\u0661\u0662\u0663\u0664\u0665\u0666",
       "\u0661\u0662\u0663\u0664\u0665\u0666"},
      // Beyond U+FFFF, which Tk hands over as surrogate halves.
      {"mathematical bold digits", "\U0001D7CF\U0001D7D0\U0001D7D1\U0001D7D2\U0001D7D3\U0001D7D4",
       "\U0001D7CF\U0001D7D0\U0001D7D1\U0001D7D2\U0001D7D3\U0001D7D4"},
  };
  for (const auto& c : cases) {
    // Copied after the login was confirmed, before the code window opened.
    clipboard_marker at_login = clipboard_now();
    gui::clipboard clip(c.clip);
    auto start = clock_type::now();
    // Nobody touches the window.
    auto code = tkui::show_2fa_dialog(at_login);
    auto elapsed = clock_type::now() - start;
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_GE(elapsed, 800ms) << c.name;
    EXPECT_LT(elapsed, 3s) << c.name;
  }
}

// What was on the clipboard when the login was confirmed (a code from an
// earlier try) is never taken; the user types the new code.
TEST(CodeDialog, CodeFromBeforeTheLoginIsLeftAlone) {
  NEED_DISPLAY();
  gui::clipboard stale("654321");
  clipboard_marker at_login = clipboard_now();
  // The watch's first pass runs before the window shows.
  auto code = with_driver(
      [] { drive(code_title, {"type:123456", "shot", "Return"}, "code_stale_clipboard"); },
      [&] { return tkui::show_2fa_dialog(at_login); });
  EXPECT_EQ(code, "123456");
}

// The user typed exactly the number copied after the login: it is not taken
// while the field holds it, and is taken once the user has changed the field.
TEST(CodeDialog, CodeTypedThenEditedIsTaken) {
  NEED_DISPLAY();
  clipboard_marker at_login = clipboard_now();
  auto code = with_driver(
      [] {
        std::string id = gui::find_window(code_title);
        ASSERT_FALSE(id.empty());
        gui::keyboard(id, {"type:123456"});
        gui::clipboard copied("123456");
        EXPECT_FALSE(gui::window_gone(code_title, 1500)) << "taken while the field held it";
        gui::keyboard(id, {"BackSpace"});
        if (!gui::window_gone(code_title)) {
          ADD_FAILURE() << "not taken after the field was changed";
          gui::keyboard(id, {"Escape"});
        }
      },
      [&] { return tkui::show_2fa_dialog(at_login); });
  EXPECT_EQ(code, "123456");
}

TEST(CodeDialog, OtherClipboardTextIsPassedOverAndTheWatchGoesOn) {
  NEED_DISPLAY();
  struct pass_case {
    const char* name;
    std::string clip;
    std::vector<std::string> typed_first;
  };
  const pass_case cases[] = {
      {"five digits", "12345", {}},
      {"seven digits", "1234567", {}},
      {"a letter among six", "12a456", {}},
      {"same as already typed", "123456", {"type:123456"}},
  };
  for (const auto& c : cases) {
    // The first text is served once; once it has been read, a proper code
    // follows. Had the first been taken, the watch would have stopped there.
    auto code = with_driver(
        [&] {
          std::string id = gui::find_window(code_title);
          ASSERT_FALSE(id.empty()) << c.name;
          gui::keyboard(id, c.typed_first);
          gui::clipboard first(c.clip, 1);
          EXPECT_TRUE(first.read_by_reader()) << c.name << ": not read";
          if (!c.typed_first.empty()) gui::screenshot(id, "code_typed");
          gui::clipboard second("654321");
          EXPECT_TRUE(gui::window_gone(code_title)) << c.name;
        },
        [] { return tkui::show_2fa_dialog(clipboard_now()); });
    EXPECT_EQ(code, "654321") << c.name;
  }
}

TEST(CodeDialog, KeysEndTheDialog) {
  NEED_DISPLAY();
  struct key_case {
    const char* name;
    std::string clip;  // served once, before the keys
    std::vector<std::string> steps;
    std::optional<std::string> code;
  };
  const key_case cases[] = {
      {"Escape during the 800 ms cancels", "123456", {"Escape"}, std::nullopt},
      {"Abbrechen during the 800 ms cancels", "123456", {"Tab", "space"}, std::nullopt},
      {"typed code and Return", "", {"type: 24 68 ", "Return"}, "24 68"},
      {"OK with an empty field gives empty text", "", {"Tab", "Tab", "space"}, ""},
  };
  for (const auto& c : cases) {
    auto code = with_driver(
        [&] {
          std::string id = gui::find_window(code_title);
          ASSERT_FALSE(id.empty()) << c.name;
          if (!c.clip.empty()) {
            gui::clipboard clip(c.clip, 1);
            EXPECT_TRUE(clip.read_by_reader()) << c.name;
          }
          gui::keyboard(id, c.steps);
        },
        [] { return tkui::show_2fa_dialog(clipboard_now()); });
    EXPECT_EQ(code, c.code) << c.name;
  }
}

}  // namespace
