// The small text and byte encodings: trimming, base64.
#include "text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "failure.h"

namespace {

TEST(Trimmed, UnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0"
       "Anna\xE2\x80\x83",
       "Anna"},                            // no-break space, em space
      {"\xE3\x80\x80x\xE2\x80\xA8", "x"},  // ideographic space, line separator
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero width space is not
      {"\x1Cx\x1F", "\x1Cx\x1F"},                                  // information separators are not
      {"J\xC3\xB6rg ", "J\xC3\xB6rg"},
      {" \xC3", "\xC3"},  // a cut sequence stays
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trimmed(in), out) << "input: " << in;
}

TEST(Base64, EncodesAndRefusesMalformedText) {
  struct {
    const char* name;
    std::string bytes, text;
  } cases[] = {
      {"empty", "", ""},
      {"one byte", std::string("\0", 1), "AA=="},
      {"two bytes", "\xff\xfe", "//4="},
      {"three bytes", "abc", "YWJj"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text) << c.name;
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.name;
  }
  for (const char* bad : {"A", "YW?j", "YQ=x"}) EXPECT_THROW(base64_decode(bad), failure) << bad;
}

}  // namespace
