// The streaming reader must tell JSON from non-JSON exactly as parse_json
// does, whatever the buffer size, and decode texts the same way.
#include "filters/json_scan.h"

#include <gtest/gtest.h>

#include <cstring>

#include "failure.h"
#include "output.h"

namespace {

// `valid` is the verdict expected of both parsers. The input is a std::string so that cases can
// contain NUL bytes, given with an explicit length.
struct scan_case {
  const char* name;
  std::string input;
  bool valid;
};

// Each input goes through parse_json once and through the streaming reader with three buffer
// sizes. Both are also held against the table, so a mistake the two share would still show.
TEST(JsonScan, AcceptsWhatParseJsonAccepts) {
  // Accepted inputs come first. Many of the rejected ones sit right beside a limit: U+10FFFF
  // passes while the sequence F4 90 80 80 just past it fails, and 1e-400 passes as zero while
  // 1e400 is too large.
  const scan_case cases[] = {
      {"empty array with white space", " \t\r\n[ ]\n", true},
      {"nested", R"({"a": [1, {"b": null}, []], "c": {}})", true},
      {"scalars at the top", "\"x\"", true},
      {"numbers", "[0, -0, 1.5, -2e-3, 3E+4, 1e-400, 123456789012345678901234567890]", true},
      {"escapes", R"(["\"\\\/\b\f\n\r\t", "\u0000\u00e4\uFFFF\ud83d\udd11"])", true},
      {"every UTF-8 length", "\"a\xC3\xA4\xE2\x80\x99\xF0\x9F\x94\x91\xF4\x8F\xBF\xBF\"", true},
      {"DEL raw", "\"\x7F\"", true},
      {"duplicate keys", R"({"a": 1, "a": 2})", true},
      {"empty input", "", false},
      {"only white space", "  \n", false},
      {"byte order mark", "\xEF\xBB\xBF[]", false},
      {"NUL after the document", std::string("[]\0", 3), false},
      {"NUL in a text", std::string("[\"a\0\"]", 6), false},
      {"two documents", "[] []", false},
      {"garbage after", "{} x", false},
      {"trailing comma in array", "[1,]", false},
      {"trailing comma in object", R"({"a": 1,})", false},
      {"missing comma", "[1 2]", false},
      {"missing colon", R"({"a" 1})", false},
      {"key not text", "{1: 2}", false},
      {"unclosed array", "[1", false},
      {"unclosed object", R"({"a": 1)", false},
      {"unclosed text", "\"abc", false},
      {"wrong closer", "[1}", false},
      {"leading zero", "01", false},
      {"plus sign", "+1", false},
      {"bare minus", "-", false},
      {"dot without digits", "1.", false},
      {"fraction without integer", ".5", false},
      {"exponent without digits", "1e+", false},
      {"number too large", "1e400", false},
      {"integer too large", std::string(400, '9'), false},
      {"NaN", "NaN", false},
      {"short literal", "tru", false},
      {"literal with tail", "nullx", false},
      {"single quotes", "'a'", false},
      {"raw line feed in text", "\"a\nb\"", false},
      {"unknown escape", R"("\x")", false},
      {"short \\u", R"("\u12")", false},
      {"lone high surrogate", R"("\ud800")", false},
      {"high surrogate and letter", R"("\ud800x")", false},
      {"lone low surrogate", R"("\udc00")", false},
      {"two high surrogates", R"("\ud800\ud800")", false},
      {"stray continuation byte", "\"\x80\"", false},
      {"overlong two bytes", "\"\xC0\xAF\"", false},
      {"overlong three bytes", "\"\xE0\x80\xAF\"", false},
      {"UTF-8 surrogate", "\"\xED\xA0\x80\"", false},
      {"past U+10FFFF", "\"\xF4\x90\x80\x80\"", false},
      {"cut sequence", "\"\xE2\x80\"", false},
      {"byte 0xFF", "\"\xFF\"", false},
      {"non-ASCII outside a text", "[\xC3\xA4]", false},
      {"comment", "// x\n[]", false},
  };
  for (const auto& c : cases) {
    bool parsed = true;
    json expected;
    try {
      expected = parse_json(c.input);
    } catch (const failure&) {
      parsed = false;
    }
    EXPECT_EQ(parsed, c.valid) << "parse_json: " << c.name;
    // Buffer of one byte: every sequence, escape and number crosses a refill.
    for (size_t buffer_size : {size_t(1), size_t(3), size_t(1) << 16}) {
      // Built anew for each buffer size, so no result of an earlier scan can stand in for this
      // one.
      json scanned_doc;
      bool scanned = true;
      try {
        scanned_doc = scan_to_json(c.input, buffer_size);
      } catch (const failure&) {
        scanned = false;
      }
      EXPECT_EQ(scanned, c.valid) << c.name << ", buffer " << buffer_size;
      // When either side rejected the input there is no document to compare, and the checks above
      // have already reported any disagreement. The documents are compared through their JSON
      // text.
      if (scanned && parsed) {
        EXPECT_EQ(to_json_text(scanned_doc), to_json_text(expected))
            << c.name << ", buffer " << buffer_size;
      }
    }
  }
}

TEST(JsonScan, FaultNamesItsByte) {
  try {
    // The text is [1, "\xFF"], with the bad byte in sixth place. The buffer of two bytes has been
    // refilled by then: 4 bytes came before it, the bad byte has index 1 in it, and counting
    // starts at 1, so 4 + 1 + 1 = 6. A position that ignored earlier buffers would come out as 2.
    scan_to_json("[1, \"\xFF\"]", 2);
    // Reached only when no exception was thrown; without it, an accepted input would pass
    // unnoticed.
    ADD_FAILURE() << "accepted";
  } catch (const failure& e) {
    EXPECT_STREQ(e.what(), "Ungültiges JSON bei Byte 6: ungültiges UTF-8");
  }
}

TEST(JsonScan, NumberTruthiness) {
  // 5e-324 is the smallest positive double and still counts as true, while 1e-400 rounds to zero.
  // "0e7" has a digit other than 0 yet is zero, and "10" needs only its 1 to be true.
  const std::pair<const char*, bool> cases[] = {
      {"0", false},   {"-0", false},     {"0.0", false}, {"-0.0", false},
      {"0e7", false}, {"1e-400", false}, {"1", true},    {"-1", true},
      {"0.5", true},  {"5e-324", true},  {"10", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(number_truthy(text), expected) << text;
}

}  // namespace
