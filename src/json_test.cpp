// Reading JSON and truthiness.
#include "json.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "failure.h"

namespace {

TEST(Reader, RefusesWhatIsNotJson) {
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

TEST(Truthy, ValuesAndMembers) {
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
