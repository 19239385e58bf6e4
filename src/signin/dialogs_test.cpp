// The login and code dialogs on the test display, shown in this process and
// driven from a second thread with xdotool and xclip, as a person would.
#include "signin/dialogs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "failure.h"
#include "gui_driver.h"
#include "support.h"
#include "text.h"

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
    // Tk times its `after` on the system clock, which a clock being slewed
    // makes run up to half a percent fast: a few milliseconds early here.
    EXPECT_GE(elapsed, 790ms) << c.name;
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
      [] {
        drive(code_title, {"type:123456", "shot", "Return"}, "code_stale_clipboard");
      },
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

// The masked numbers as the service shows them.
const std::string first_number = "+49 \u2022\u2022\u2022\u2022 \u2022\u2022\u2022\u2022\u202217";
const std::string second_number = "+49 \u2022\u2022\u2022\u2022 \u2022\u2022\u2022\u2022\u202242";

// Stands in for the service when the code window texts a code: records which
// number each press asked for, and answers only when the test lets it, so
// the window can be looked at while a text is under way. Shared with the
// window's worker, which may outlive a cancelled window.
struct fake_texts {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<size_t> asked;
  size_t released = 0;
  std::map<size_t, std::string> refusals;  // by number; sent otherwise
  bool raise = false;

  static tkui::text_message_choice choice(const std::shared_ptr<fake_texts>& fake) {
    tkui::text_message_choice c;
    c.numbers = {first_number, second_number};
    c.send = [fake](size_t i) {
      std::unique_lock<std::mutex> l(fake->lock);
      fake->asked.push_back(i);
      fake->changed.notify_all();
      size_t mine = fake->asked.size();
      fake->changed.wait_for(l, 20s, [&] { return fake->released >= mine; });
      if (fake->raise) throw failure("gesperrt");
      auto refusal = fake->refusals.find(i);
      return refusal == fake->refusals.end() ? std::string() : refusal->second;
    };
    return c;
  }
  // Waits until `n` texts were asked for.
  bool asked_for(size_t n) {
    std::unique_lock<std::mutex> l(lock);
    return changed.wait_for(l, 10s, [&] { return asked.size() >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> l(lock);
    ++released;
    changed.notify_all();
  }
};

// What the window shows at a moment the test chooses: F5 records it, read in
// the window's own thread between its events.
struct probe {
  std::vector<std::map<std::string, std::string>> shots;
  void install(tkui::tk_app& tk) {
    tk.command("probe", [this, &tk] {
      window_facts f;
      f.option(tk, ".f.sms.status", "-text");
      f.record(tk, "focus", {"focus"});
      f.record(tk, "number0 disabled", {".f.sms.number0", "instate", "disabled"});
      f.record(tk, "number1 disabled", {".f.sms.number1", "instate", "disabled"});
      shots.push_back(f.values);
    });
    tk.call({"bind", ".", "<F5>", "probe"});
  }
};

// The status line, and whether the buttons are disabled ("1") or not ("0");
// the keyboard focus is always in the code field.
std::map<std::string, std::string> shown(const std::string& status, const std::string& disabled) {
  return {{".f.sms.status -text", status},
          {"focus", ".f.code"},
          {"number0 disabled", disabled},
          {"number1 disabled", disabled}};
}

TEST(CodeDialog, TextMessageOfferLayout) {
  NEED_DISPLAY();
  window_facts facts;
  ready_hook hook([&](tkui::tk_app& tk) {
    facts.record(tk, "in the frame", {"pack", "slaves", ".f"});
    facts.record(tk, "in the offer", {"pack", "slaves", ".f.sms"});
    facts.option(tk, ".f.sms.question", "-text");
    facts.option(tk, ".f.sms.number0", "-text");
    facts.option(tk, ".f.sms.number1", "-text");
    facts.option(tk, ".f.sms.status", "-text");
    facts.option(tk, ".f.instructions", "-text");
    // Where Tab leads from the code field, step by step. Tk's traversal
    // passes over widgets that aren't on screen yet: wait until they are.
    for (int i = 0; i < 100 && tk.call({"winfo", "viewable", ".f.code"}) != "1"; ++i) {
      tk.call({"update"});
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string at = ".f.code", order;
    for (int i = 0; i < 4; ++i) {
      at = tk.call({"tk_focusNext", at});
      order += (order.empty() ? "" : " ") + at;
    }
    facts.values["Tab order"] = order;
  });
  auto fake = std::make_shared<fake_texts>();
  with_driver(
      [] {
        drive(code_title, {"shot", "Escape"}, "code_text_offer");
      },
      [&] { return tkui::show_2fa_dialog(clipboard_now(), fake_texts::choice(fake)); });
  const std::map<std::string, std::string> expected = {
      {"in the frame", ".f.title .f.instructions .f.code .f.sms .f.buttons"},
      {"in the offer", ".f.sms.question .f.sms.number0 .f.sms.number1 .f.sms.status"},
      {".f.sms.question -text", "Keinen Code erhalten?"},
      {".f.sms.number0 -text", "SMS an " + first_number},
      {".f.sms.number1 -text", "SMS an " + second_number},
      {".f.sms.status -text", ""},
      {".f.instructions -text",
       "Der Code wurde an Ihre Apple-Ger\u00E4te gesendet.\n"
       "Tippen Sie auf dem iPhone auf den Code \u2192 er wird\n"
       "automatisch hier eingetragen (Universal Clipboard)."},
      {"Tab order", ".f.sms.number0 .f.sms.number1 .f.buttons.cancel .f.buttons.ok"},
  };
  EXPECT_EQ(facts.values, expected);
  EXPECT_TRUE(fake->asked.empty()) << "a text sent without a press";
}

// Without numbers the window is the one without an offer; when the service
// has texted the code by itself, the window says where it went.
TEST(CodeDialog, NoOfferWithoutNumbers) {
  NEED_DISPLAY();
  struct no_offer_case {
    const char* name;
    tkui::text_message_choice choice;
    std::string instructions;
  };
  const std::string devices =
      "Der Code wurde an Ihre Apple-Ger\u00E4te gesendet.\n"
      "Tippen Sie auf dem iPhone auf den Code \u2192 er wird\n"
      "automatisch hier eingetragen (Universal Clipboard).";
  const no_offer_case cases[] = {
      {"no numbers", {{}, "", [](size_t) { return std::string(); }, ""}, devices},
      {"texted by the service",
       {{}, second_number, nullptr, ""},
       "Der Code wurde per SMS an " + second_number + " gesendet."},
  };
  for (const auto& c : cases) {
    window_facts facts;
    ready_hook hook([&](tkui::tk_app& tk) {
      facts.record(tk, "offer", {"winfo", "exists", ".f.sms"});
      facts.option(tk, ".f.instructions", "-text");
    });
    auto code = with_driver(
        [] {
          drive(code_title, {"type:135790", "Return"});
        },
        [&] { return tkui::show_2fa_dialog(clipboard_now(), c.choice); });
    EXPECT_EQ(code, "135790") << c.name;
    EXPECT_EQ(facts.values["offer"], "0") << c.name;
    EXPECT_EQ(facts.values[".f.instructions -text"], c.instructions) << c.name;
  }
}

TEST(CodeDialog, TextMessageByKeyboard) {
  NEED_DISPLAY();
  const std::string cant =
      "Apple kann gerade keine SMS an diese Nummer senden. Bitte sp\u00E4ter erneut versuchen "
      "oder eine andere Nummer w\u00E4hlen.";
  const std::string under_way = "SMS wird gesendet \u2026";
  const std::string still_under_way =
      "Die SMS wird noch gesendet \u2026 danach wird der Code gepr\u00FCft.";
  struct text_case {
    const char* name;
    std::map<size_t, std::string> refusals;
    // Keys, "text" (waits until a text was asked for and looks), "go" (lets
    // it answer, waits, looks), "open" (the window is still there).
    std::vector<std::string> steps;
    std::vector<size_t> asked;
    std::vector<std::map<std::string, std::string>> shots;
    std::optional<std::string> code;
  };
  const text_case cases[] = {
      {"the second number, then the texted code typed",
       {},
       {"Tab", "Tab", "space", "text", "go", "type:135790", "Return"},
       {1},
       {shown(under_way, "1"), shown("SMS an " + second_number + " gesendet.", "0")},
       "135790"},
      {"refused: the window stays, another number is texted",
       {{0, cant}},
       {"Tab", "space", "text", "go", "Tab", "Tab", "space", "text", "go", "type:135790", "Return"},
       {0, 1},
       {shown(under_way, "1"), shown(cant, "0"), shown(under_way, "1"),
        shown("SMS an " + second_number + " gesendet.", "0")},
       "135790"},
      {"refused, the device code typed after it",
       {{1, cant}},
       {"Tab", "Tab", "space", "text", "go", "type:123456", "Return"},
       {1},
       {shown(under_way, "1"), shown(cant, "0")},
       "123456"},
      // Typed while the text is under way: the field has the focus, and
      // confirming waits until the text has gone.
      {"Return while the text is under way waits for it",
       {},
       {"Tab", "space", "text", "type:135790", "Return", "open", "go"},
       {0},
       {shown(under_way, "1")},
       "135790"},
      {"Return on a focused number button texts it; the sign-in goes on",
       {},
       {"Tab", "Return", "text", "go", "type:135790", "Return"},
       {0},
       {shown(under_way, "1"), shown("SMS an " + first_number + " gesendet.", "0")},
       "135790"},
      {"confirmed while the text is under way: the status line says so",
       {},
       {"Tab", "space", "text", "type:135790", "Return", "look", "open", "go"},
       {0},
       {shown(under_way, "1"), shown(still_under_way, "1")},
       "135790"},
      {"Escape while the text is under way cancels at once",
       {},
       {"Tab", "space", "text", "Escape"},
       {0},
       {shown(under_way, "1")},
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<fake_texts>();
    fake->refusals = c.refusals;
    probe look;
    ready_hook hook([&](tkui::tk_app& tk) { look.install(tk); });
    size_t texts = 0;
    auto code = with_driver(
        [&] {
          std::string id = gui::find_window(code_title);
          ASSERT_FALSE(id.empty()) << c.name;
          for (const auto& step : c.steps) {
            if (step == "text") {
              EXPECT_TRUE(fake->asked_for(++texts)) << c.name;
              gui::keyboard(id, {"F5"});
            } else if (step == "go") {
              fake->release();
              std::this_thread::sleep_for(400ms);
              if (!gui::visible_window(code_title).empty()) gui::keyboard(id, {"F5"});
            } else if (step == "look") {
              gui::keyboard(id, {"F5"});
            } else if (step == "open") {
              std::this_thread::sleep_for(400ms);
              EXPECT_FALSE(gui::visible_window(code_title).empty()) << c.name << ": ended early";
            } else {
              gui::keyboard(id, {step});
            }
          }
        },
        [&] { return tkui::show_2fa_dialog(clipboard_now(), fake_texts::choice(fake)); });
    // A cancelled window leaves its text to end on its own.
    fake->release();
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(fake->asked, c.asked) << c.name;
    EXPECT_EQ(look.shots, c.shots) << c.name;
  }
}

// The window keeps the size and place it opened with when the status line
// shows something: a text sent, a refusal of up to four lines, the text
// still under way.
TEST(CodeDialog, StatusLineKeepsTheWindowInPlace) {
  NEED_DISPLAY();
  const std::string four_lines =
      "iCloud kann gerade keine SMS senden; bitte sp\u00E4ter erneut versuchen oder den Code vom "
      "Ger\u00E4t eingeben. Wenn auch dort kein Code ankommt, bitte in einigen Minuten erneut "
      "anmelden.";
  struct status_case {
    const char* name;
    std::map<size_t, std::string> refusals;
    std::vector<std::string> after_press;  // keys while the text is under way
  };
  const status_case cases[] = {
      {"sent", {}, {}},
      {"refused in four lines", {{0, four_lines}}, {}},
      {"confirmed while under way", {}, {"type:1", "Return"}},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<fake_texts>();
    fake->refusals = c.refusals;
    gui::geometry before, under_way, after;
    with_driver(
        [&] {
          std::string id = gui::find_window(code_title);
          ASSERT_FALSE(id.empty()) << c.name;
          before = gui::window_geometry(id);
          gui::keyboard(id, {"Tab", "space"});
          EXPECT_TRUE(fake->asked_for(1)) << c.name;
          gui::keyboard(id, c.after_press);
          std::this_thread::sleep_for(400ms);
          under_way = gui::window_geometry(id);
          if (c.after_press.empty()) {
            fake->release();
            std::this_thread::sleep_for(400ms);
            after = gui::window_geometry(id);
            gui::screenshot(
                id, std::string("code_status_") + (c.refusals.empty() ? "sent" : "refused"));
            gui::keyboard(id, {"Escape"});
          } else {
            after = under_way;
            gui::keyboard(id, {"Escape"});
          }
        },
        [&] { return tkui::show_2fa_dialog(clipboard_now(), fake_texts::choice(fake)); });
    fake->release();
    EXPECT_TRUE(gui::placed(before)) << c.name;
    for (const auto& [what, g] : {std::pair{"under way", under_way}, std::pair{"after", after}}) {
      EXPECT_EQ(std::vector<int>({g.x, g.y, g.width, g.height}),
                std::vector<int>({before.x, before.y, before.width, before.height}))
          << c.name << ", " << what;
    }
  }
}

// A long list offers the service's first five numbers, and a number too
// long for the window is cut: the code field and OK stay on the screen.
TEST(CodeDialog, ManyNumbersAndALongOne) {
  NEED_DISPLAY();
  std::string long_number = "+49 ";
  for (int i = 0; i < 296; ++i) long_number += i % 3 ? "7" : "\u2022";
  tkui::text_message_choice choice;
  for (int i = 0; i < 200; ++i)
    choice.numbers.push_back(i == 1 ? long_number : "+49 \u2022\u2022 " + std::to_string(i));
  std::vector<size_t> asked;
  choice.send = [&asked](size_t i) {
    asked.push_back(i);
    return std::string();
  };
  window_facts facts;
  ready_hook hook([&](tkui::tk_app& tk) {
    facts.record(tk, "in the offer", {"pack", "slaves", ".f.sms"});
    facts.option(tk, ".f.sms.number1", "-text");
  });
  gui::geometry shown_at;
  auto code = with_driver(
      [&] {
        std::string id = gui::find_window(code_title);
        ASSERT_FALSE(id.empty());
        shown_at = gui::window_geometry(id);
        gui::screenshot(id, "code_many_numbers");
        // The second number, by its cut label's button; then the code.
        gui::keyboard(id, {"Tab", "Tab", "space"});
        std::this_thread::sleep_for(400ms);
        gui::keyboard(id, {"type:135790", "Return"});
      },
      [&] { return tkui::show_2fa_dialog(clipboard_now(), choice); });
  EXPECT_EQ(code, "135790");
  EXPECT_EQ(asked, std::vector<size_t>{1});
  EXPECT_EQ(facts.values["in the offer"],
            ".f.sms.question .f.sms.number0 .f.sms.number1 .f.sms.number2 .f.sms.number3 "
            ".f.sms.number4 .f.sms.status");
  // "SMS an " and the number's first 32 characters, then the ellipsis.
  size_t end = 0;
  for (int n = 0; n < 32; ++n) next_code_point(long_number, end);
  EXPECT_EQ(facts.values[".f.sms.number1 -text"],
            "SMS an " + long_number.substr(0, end) + "\u2026");
  // On the 800×600 test screen, whole.
  EXPECT_TRUE(gui::placed(shown_at));
  EXPECT_GE(shown_at.x, 0);
  EXPECT_GE(shown_at.y, 0);
  EXPECT_LE(shown_at.x + shown_at.width, 800);
  EXPECT_LE(shown_at.y + shown_at.height, 600);
  EXPECT_LE(shown_at.width, 500);
}

// Why the pushed code is not coming shows in the status line from the
// start, with numbers to text or without.
TEST(CodeDialog, PushRefusalIsShown) {
  NEED_DISPLAY();
  const std::string notice =
      "iCloud kann gerade keinen Code an Ihre Ger\u00E4te senden; bitte sp\u00E4ter erneut "
      "versuchen";
  struct notice_case {
    const char* name;
    std::vector<std::string> numbers;
    std::string in_the_offer;
  };
  const notice_case cases[] = {
      {"with a number", {first_number}, ".f.sms.question .f.sms.number0 .f.sms.status"},
      {"without numbers", {}, ".f.sms.status"},
  };
  for (const auto& c : cases) {
    tkui::text_message_choice choice{c.numbers, "", [](size_t) { return std::string(); }, notice};
    window_facts facts;
    ready_hook hook([&](tkui::tk_app& tk) {
      facts.record(tk, "in the offer", {"pack", "slaves", ".f.sms"});
      facts.option(tk, ".f.sms.status", "-text");
    });
    auto code = with_driver(
        [] {
          drive(code_title, {"type:123456", "Return"});
        },
        [&] { return tkui::show_2fa_dialog(clipboard_now(), choice); });
    EXPECT_EQ(code, "123456") << c.name;
    EXPECT_EQ(facts.values["in the offer"], c.in_the_offer) << c.name;
    EXPECT_EQ(facts.values[".f.sms.status -text"], notice) << c.name;
  }
}

// Verification locked: no code can be verified, the window ends and the
// failure comes out of the dialog.
TEST(CodeDialog, AFailureOfTheTextEndsTheDialog) {
  NEED_DISPLAY();
  auto fake = std::make_shared<fake_texts>();
  fake->raise = true;
  fake->release();
  try {
    with_driver(
        [] {
          drive(code_title, {"Tab", "space"});
        },
        [&] { return tkui::show_2fa_dialog(clipboard_now(), fake_texts::choice(fake)); });
    ADD_FAILURE() << "the dialog ended normally";
  } catch (const failure& e) {
    EXPECT_STREQ(e.what(), "gesperrt");
  }
  EXPECT_TRUE(gui::window_gone(code_title));
}

}  // namespace
