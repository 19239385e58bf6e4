// Which clipboard texts the code dialog takes, and when the watch looks.
#include "signin/clipboard_code.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(ClipboardCode, UnicodeDigits) {
  struct digit_case {
    const char* name;
    char32_t code_point;
    bool digit;
  };
  const digit_case cases[] = {
      {"before 0", U'/', false},
      {"0", U'0', true},
      {"9", U'9', true},
      {"after 9", U':', false},
      {"superscript one", U'\u00B9', true},
      {"superscript two", U'\u00B2', true},
      {"vulgar fraction one half", U'\u00BD', false},
      {"Arabic-Indic zero", U'\u0660', true},
      {"Arabic-Indic nine", U'\u0669', true},
      {"after Arabic-Indic nine", U'\u066A', false},
      {"Devanagari five", U'\u096B', true},
      {"Ethiopic digit one (no zero)", U'\u1369', true},
      {"Ethiopic number ten", U'\u1372', false},
      {"superscript zero", U'\u2070', true},
      {"U+2071 between superscripts", U'\u2071', false},
      {"circled digit nine", U'\u2468', true},
      {"circled number ten", U'\u2469', false},
      {"Roman numeral twelve", U'\u216B', false},
      {"CJK one", U'\u4E00', false},
      {"fullwidth zero", U'\uFF10', true},
      {"fullwidth nine", U'\uFF19', true},
      {"fullwidth colon", U'\uFF1A', false},
      {"mathematical bold zero", U'\U0001D7CE', true},
      {"mathematical monospace nine", U'\U0001D7FF', true},
      {"after mathematical digits", U'\U0001D800', false},
      {"segmented digit nine (last range)", U'\U0001FBF9', true},
      {"highest code point", U'\U0010FFFF', false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_unicode_digit(c.code_point), c.digit) << c.name;
}

TEST(ClipboardCode, TakenOnlyAsSixDigitsThatDifferFromTheEntry) {
  struct take_case {
    const char* name;
    std::string clip;
    std::string entry;
    bool taken;
  };
  const take_case cases[] = {
      {"six ASCII digits", "123456", "", true},
      {"five digits", "12345", "", false},
      {"seven digits", "1234567", "", false},
      {"a letter among six", "12a456", "", false},
      {"a space inside", "123 56", "", false},
      {"a sign in front", "-12345", "", false},
      {"empty", "", "", false},
      {"same as typed", "123456", "123456", false},
      {"differs from what was typed", "123456", "12345", true},
      {"Arabic-Indic digits (two bytes each)", "\u0661\u0662\u0663\u0664\u0665\u0666", "", true},
      {"fullwidth digits", "\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16", "", true},
      {"superscripts", "\u00B9\u00B2\u00B3\u2074\u2075\u2076", "", true},
      {"mathematical digits (four bytes each)",
       "\U0001D7CF\U0001D7D0\U0001D7D1\U0001D7D2\U0001D7D3\U0001D7D4", "", true},
      {"five Arabic-Indic digits", "\u0661\u0662\u0663\u0664\u0665", "", false},
      {"vulgar fraction among digits", "12345\u00BD", "", false},
      {"truncated UTF-8", std::string("12345\xD9", 6), "", false},
      {"overlong encoding of 6", std::string("12345\xC0\xB6", 7), "", false},
      {"NUL inside",
       std::string("123\0"
                   "56",
                   6),
       "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_code_to_take(c.clip, c.entry), c.taken) << c.name;
}

}  // namespace

namespace {

// A stand-in for the system clipboard, in one of the two ways a platform
// marks a change. `counted` models macOS: the marker is a count that rises
// with every copy and reads nothing; text() is the read of the content. Else
// it models X11, where the text itself is the marker (no text is one too).
// While `reachable` is false the marker can't be told, as when macOS's
// pasteboard can't be reached.
class stand_in_clipboard : public clipboard_view {
 public:
  explicit stand_in_clipboard(bool counted) : counted_(counted) {}
  // Absent `content`: something that is not text (an image, say).
  void copy(std::optional<std::string> content) {
    content_ = std::move(content);
    ++copies_;
  }
  clipboard_marker change_marker() override {
    if (!reachable) return std::nullopt;
    if (counted_) return std::to_string(copies_);
    return content_ ? "text:" + *content_ : "no text";
  }
  std::optional<std::string> text() override {
    ++reads;
    return content_;
  }
  int reads = 0;
  bool reachable = true;

 private:
  bool counted_;
  int copies_ = 0;
  std::optional<std::string> content_;
};

// Where a code was taken: the number of the watch's pass (from 1) and the
// code; pass 0 when nothing was taken.
struct taken {
  int pass = 0;
  std::string code;
  bool operator==(const taken&) const = default;
};

std::ostream& operator<<(std::ostream& out, const taken& t) {
  return t.pass == 0 ? out << "nothing taken" : out << "pass " << t.pass << ": " << t.code;
}

// Plays `steps` on the stand-in: "copy:TEXT", "copy-image", "login" (the user
// confirms the login window), "type:TEXT" (the entry now holds TEXT),
// "unreachable" and "reachable" (whether the marker can be told) and "pass"
// (one pass of the watch). Stops where a code is taken, as the watch does.
taken play(stand_in_clipboard& clip, const std::vector<std::string>& steps) {
  clipboard_seen seen;
  std::string entry;
  int pass = 0;
  for (const auto& step : steps) {
    if (step.rfind("copy:", 0) == 0) clip.copy(step.substr(5));
    if (step == "copy-image") clip.copy(std::nullopt);
    if (step == "login") seen = {clip.change_marker(), std::nullopt};
    if (step.rfind("type:", 0) == 0) entry = step.substr(5);
    if (step == "unreachable" || step == "reachable") clip.reachable = step == "reachable";
    if (step == "pass") {
      ++pass;
      if (auto code = take_new_code(clip, seen, entry)) return {pass, *code};
    }
  }
  return {};
}

TEST(ClipboardWatch, TakesOnlyWhatArrivedAfterTheLogin) {
  struct watch_case {
    const char* name;
    std::vector<std::string> steps;
    taken mac, x11;
    int mac_reads;  // reads of the content on macOS
  };
  const watch_case cases[] = {
      {"a code on the clipboard before the login",
       {"copy:123456", "login", "pass", "pass", "pass"},
       {},
       {},
       0},
      {"a code copied between the login and the code window",
       {"copy:123456", "login", "copy:654321", "pass"},
       {1, "654321"},
       {1, "654321"},
       1},
      {"a code copied while the window is open",
       {"login", "pass", "pass", "copy: 654321\n", "pass", "pass"},
       {3, "654321"},
       {3, "654321"},
       1},
      {"the same digits copied again after the login: only a count tells",
       {"copy:123456", "login", "copy:123456", "pass", "pass"},
       {1, "123456"},
       {},
       1},
      {"the number the user has typed is passed over while the field holds it",
       {"login", "type:654321", "copy:654321", "pass", "pass", "pass"},
       {},
       {},
       1},
      {"typed, then edited: the copied code is taken without another read",
       {"login", "type:654321", "copy:654321", "pass", "pass", "type:65432", "pass"},
       {3, "654321"},
       {3, "654321"},
       1},
      {"text that is not a code is passed over once; a later code is taken",
       {"login", "copy:12345", "pass", "pass", "copy:Hallo 123456", "pass", "copy:123456", "pass"},
       {4, "123456"},
       {4, "123456"},
       3},
      {"content that can't be read as text; a later code is taken",
       {"copy:Hallo", "login", "copy-image", "pass", "pass", "copy:123456", "pass"},
       {3, "123456"},
       {3, "123456"},
       2},
      {"an empty clipboard that stays so", {"login", "pass", "pass", "pass"}, {}, {}, 0},
      {"non-text content that stays so", {"copy-image", "login", "pass", "pass"}, {}, {}, 0},
      // Can't tell is not "no text": what is there when the marker can be
      // told again may be an earlier sign-in's code.
      {"can't tell at the login: the code there is not taken once the marker can be told",
       {"copy:123456", "unreachable", "login", "pass", "reachable", "pass", "pass"},
       {},
       {},
       0},
      {"can't tell at the login: a code copied once the marker can be told is taken",
       {"copy:123456", "unreachable", "login", "pass", "reachable", "pass", "copy:654321", "pass"},
       {3, "654321"},
       {3, "654321"},
       1},
      {"can't tell for a while: the code from before the login stays untaken",
       {"copy:123456", "login", "pass", "unreachable", "pass", "reachable", "pass", "pass"},
       {},
       {},
       0},
      {"can't tell for a while: a code copied meanwhile is taken",
       {"login", "pass", "unreachable", "copy:654321", "pass", "reachable", "pass"},
       {3, "654321"},
       {3, "654321"},
       1},
  };
  for (const auto& c : cases) {
    stand_in_clipboard mac(true), x11(false);
    EXPECT_EQ(play(mac, c.steps), c.mac) << c.name;
    EXPECT_EQ(mac.reads, c.mac_reads) << c.name;
    EXPECT_EQ(play(x11, c.steps), c.x11) << c.name;
  }
}

}  // namespace
