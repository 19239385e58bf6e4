// Reading JSON and truthiness.
#include "json.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "failure.h"

namespace {

// Tables of named inputs are run through the strict parser, the reader for received text, the
// truthiness functions and the mender. The case name is printed with a failed check, and since the
// checks are EXPECT_ macros the rest of the table still runs. Inputs at a limit are built from the
// constants in json.h, so they follow when a limit changes.
TEST(Reader, RefusesWhatIsNotJson) {
  // The inputs are std::string so that the NUL case keeps all four bytes; as a C string it would
  // end after "[]", which is valid JSON.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"byte order mark", "\xEF\xBB\xBF[]"},
      {"NUL after the document", std::string("[]\0x", 4)},
      {"text after the document", "[] []"},
      {"invalid UTF-8", "[\"\xFF\"]"},
      {"number too large for a double", "1e400"},
      {"NaN", "NaN"},
      {"comment", "/* */ []"},
  };
  for (const auto& [name, input] : cases) EXPECT_THROW(parse_json(input), failure) << name;
}

// What comes from outside is refused past MAX_RECEIVED_DEPTH containers, the
// boundary counted alike for arrays and objects; brackets inside texts (with
// escaped quotes before them) are no nesting.
TEST(Reader, ReceivedDocumentsNestAtMostSoDeep) {
  auto arrays = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // The innermost "{}" is a level itself, so n - 1 wrappers go around it: n = 3 gives {"a": {"a":
  // {}}}.
  auto objects = [](int n) {
    std::string text;
    for (int i = 0; i < n - 1; ++i) text += "{\"a\": ";
    return text + "{}" + std::string(n - 1, '}');
  };
  const int limit = MAX_RECEIVED_DEPTH;
  // The 2000 brackets inside texts exceed the limit of 512, so counting them would refuse these
  // inputs. In the last case the outer array adds one level to a nest at the limit, 513 in all.
  const struct {
    const char* name;
    std::string input;
    bool accepted;
  } cases[] = {
      {"arrays at the limit", arrays(limit), true},
      {"arrays one deeper", arrays(limit + 1), false},
      {"objects at the limit", objects(limit), true},
      {"objects one deeper", objects(limit + 1), false},
      {"far deeper, as an answer could", arrays(100000), false},
      {"brackets in a text", "[\"" + std::string(2000, '[') + "\"]", true},
      {"brackets after an escaped quote", "[\"\\\"" + std::string(2000, '{') + "\"]", true},
      {"deep after a text", "[\"x\", " + arrays(limit) + "]", false},
  };
  for (const auto& c : cases) {
    if (c.accepted) {
      // Compared with the plain parser: the depth scan must not change the value.
      EXPECT_EQ(parse_received_json(c.input), parse_json(c.input)) << c.name;
    } else {
      EXPECT_THROW(parse_received_json(c.input), failure) << c.name;
    }
  }
}

// An object received from outside has at most MAX_RECEIVED_MEMBERS members,
// counted per object (not per document, not in arrays, not in texts).
TEST(Reader, ReceivedObjectsHaveAtMostSoManyMembers) {
  auto object = [](size_t n, const std::string& value = "1") {
    std::string text = "{";
    // n members give n - 1 commas, and the reader counts commas: the 10000th, which announces
    // member 10001, is refused.
    for (size_t i = 0; i < n; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + value;
    return text + "}";
  };
  auto array = [](size_t n, const std::string& item) {
    std::string text = "[";
    for (size_t i = 0; i < n; ++i) text += (i ? "," : "") + item;
    return text + "]";
  };
  const size_t limit = MAX_RECEIVED_MEMBERS;
  // The nested case holds 9999 inner and 3 outer members, too many if they were added up. The last
  // case cuts the opening brace off a full object and puts "inner" before its members, 10001 in
  // all, so the outer count has to survive the closing of the inner object.
  const struct {
    const char* name;
    std::string input;
    bool accepted;
  } cases[] = {
      {"an object at the limit", object(limit), true},
      {"one member more", object(limit + 1), false},
      {"236,000 members, as an answer could", object(236000), false},
      {"an empty object", "{}", true},
      {"members of a nested object counted on their own",
       R"({"a": 1, "b": )" + object(limit - 1) + R"(, "c": 2})", true},
      {"an array of many items", array(3 * limit, R"({"a": [1, 2]})"), true},
      {"commas in texts", R"({"a": ")" + std::string(3 * limit, ',') + R"("})", true},
      {"the members after an inner object still count",
       R"({"inner": {"x": 1}, )" + object(limit).substr(1), false},
  };
  for (const auto& c : cases) {
    if (c.accepted) {
      EXPECT_NO_THROW(parse_received_json(c.input)) << c.name;
    } else {
      EXPECT_THROW(parse_received_json(c.input), failure) << c.name;
    }
  }
}

TEST(Truthy, ValuesAndMembers) {
  // 5e-324 is the smallest positive double and must not pass for zero. A string counts by its
  // length, so "0" and a single space are truthy, and a container by its size, whatever it holds.
  const std::pair<const char*, bool> cases[] = {
      {"false", false}, {"null", false},         {"0", false},    {"-0", false},
      {"0.0", false},   {"-0.0", false},         {"\"\"", false}, {"[]", false},
      {"{}", false},    {"true", true},          {"1", true},     {"-1", true},
      {"5e-324", true}, {"\"0\"", true},         {"\" \"", true}, {"[0]", true},
      {"[[]]", true},   {"{\"a\": null}", true},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(truthy(parse_json(text)), expected) << text;
    EXPECT_EQ(truthy_member(json{{"k", parse_json(text)}}, "k"), expected) << text;
  }
  EXPECT_FALSE(truthy_member(json{{"k", true}}, "other")) << "absent member";
  EXPECT_FALSE(truthy_member(json::array({true}), "k")) << "not an object";
}

}  // namespace

namespace {

// One bad value in a received text is mended where it stands, so the rest of
// the document is read; everything valid passes byte for byte.
TEST(Reader, OneBadValueIsMendedInPlace) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::string text, mended;
  } cases[] = {
      {"valid text unchanged",
       R"({"n": "Jörgs Mac \ud83d\ude00 \"q\" \\u", "b": 0.5, "c": -1e10, "d": [1e308]})",
       R"({"n": "Jörgs Mac \ud83d\ude00 \"q\" \\u", "b": 0.5, "c": -1e10, "d": [1e308]})"},
      {"a stray byte",
       "{\"n\": \"A\xFF"
       "B\"}",
       "{\"n\": \"A" + fffd + "B\"}"},
      {"a cut sequence at the end of a text", "{\"n\": \"A\xC3\"}", "{\"n\": \"A" + fffd + "\"}"},
      {"an overlong form", "[\"\xC0\xAF\"]", "[\"" + fffd + fffd + "\"]"},
      {"a surrogate half in UTF-8", "[\"\xED\xA0\x80\"]", "[\"" + fffd + fffd + fffd + "\"]"},
      {"beyond U+10FFFF", "[\"\xF4\x90\x80\x80\"]", "[\"" + fffd + fffd + fffd + fffd + "\"]"},
      {"a lone high half", R"({"n": "x\ud800y"})", R"({"n": "x\ufffdy"})"},
      {"a high half before another escape", R"(["\uD800\u0041"])", R"(["\ufffd\u0041"])"},
      {"a lone low half", R"(["\udc00"])", R"(["\ufffd"])"},
      {"a number beyond a double", R"({"batteryLevel": 1e999, "x": -2E+999})",
       R"({"batteryLevel": null, "x": null})"},
      {"a number-like text stays", R"(["1e999"])", R"(["1e999"])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mend_received_text(c.text), c.mended) << c.name;
    // Matching text is not enough: the result must also get past the strict parser.
    EXPECT_NO_THROW(parse_json(mend_received_text(c.text))) << c.name;
  }
}

}  // namespace
