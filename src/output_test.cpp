// The JSON writer.
#include "output.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <random>
#include <version>
#if defined(__cpp_lib_to_chars) && !defined(__APPLE__)
#include <charconv>
// The feature macro stands for the complete std::to_chars, floating point included, and comes from
// <version>, which must be included before the test above. Without PINGOLO_HAVE_FLOAT_TO_CHARS the
// float test still checks that each text reads back, but not that it is the shortest.
#define PINGOLO_HAVE_FLOAT_TO_CHARS 1
#endif

#include "failure.h"

namespace {

// An empty ascii can serve as a marker because no JSON document is written as empty text.
struct writer_case {
  const char* name;
  std::string input;  // read with parse_json
  std::string unescaped;
  std::string ascii;  // empty: same as unescaped
};

TEST(Writer, DocumentsReadAndWrittenAgain) {
  // Each row goes through the reader and then the writer, so a row can fail on either side. For
  // example "1e2" is read as a float with the digits "1" and exponent 2; the writer needs three
  // integer digits, pads with two zeros and adds ".0", giving "100.0".
  const writer_case cases[] = {
      // Numbers keep the form they came in.
      {"integer", "1", "1", ""},
      {"whole float", "1.0", "1.0", ""},
      {"negative integer", "-1", "-1", ""},
      {"minus zero integer", "-0", "0", ""},
      {"minus zero float", "-0.0", "-0.0", ""},
      {"small fixed", "0.0001", "0.0001", ""},
      {"below 1e-4 turns exponent", "0.00001", "1e-05", ""},
      {"exponent kept two digits", "2.5e-7", "2.5e-07", ""},
      {"exponent without fraction", "1e2", "100.0", ""},
      {"last fixed", "1234567890123456.0", "1234567890123456.0", ""},
      {"1e16 turns exponent", "10000000000000000.0", "1e+16", ""},
      {"upper-case exponent", "1E16", "1e+16", ""},
      {"three-digit exponent", "1.5e300", "1.5e+300", ""},
      {"shortest round trip", "0.1", "0.1", ""},
      {"many digits", "0.30000000000000004", "0.30000000000000004", ""},
      {"smallest subnormal", "5e-324", "5e-324", ""},
      {"largest double", "1.7976931348623157e308", "1.7976931348623157e+308", ""},
      // Powers of two whose nearest 16 digits read back as the double below.
      {"2^-140", "7.174648137343064e-43", "7.174648137343064e-43", ""},
      {"2^-1017", "7.120236347223045e-307", "7.120236347223045e-307", ""},
      // The edges of the double's precision.
      {"smallest normal", "2.2250738585072014e-308", "2.2250738585072014e-308", ""},
      {"largest subnormal", "2.225073858507201e-308", "2.225073858507201e-308", ""},
      {"2^53 + 2", "9007199254740994.0", "9007199254740994.0", ""},
      {"1e23, whose 17 digits are 9.9999999999999992e22", "1e23", "1e+23", ""},
      {"underflow reads as zero", "1e-400", "0.0", ""},
      {"int64 low end", "-9223372036854775808", "-9223372036854775808", ""},
      {"uint64 high end", "18446744073709551615", "18446744073709551615", ""},
      {"past 64 bits becomes a float", "18446744073709551616", "1.8446744073709552e+19", ""},
      {"far past 64 bits", "123456789012345678901", "1.2345678901234568e+20", ""},
      {"literals", "[true, false, null]", "[true, false, null]", ""},
      // Strings.
      {"short escapes", R"("\" \\ \n \r \t \b \f")", R"("\" \\ \n \r \t \b \f")", ""},
      {"other controls lower-case hex", R"("\u0001\u001F\u0000")", R"("\u0001\u001f\u0000")", ""},
      {"slash not escaped", R"("a\/b/c")", R"("a/b/c")", ""},
      {"DEL escaped in ASCII form only", R"("\u007f")", "\"\x7f\"", R"("\u007f")"},
      {"two-byte character", R"("\u00e4")", "\"\xC3\xA4\"", R"("\u00e4")"},
      {"typographic apostrophe", "\"Anna\xE2\x80\x99s\"", "\"Anna\xE2\x80\x99s\"",
       R"("Anna\u2019s")"},
      {"beyond U+FFFF as surrogate pair", "\"\xF0\x9F\x94\x91\"", "\"\xF0\x9F\x94\x91\"",
       R"("\ud83d\udd11")"},
      {"escaped pair decoded", R"("\uD83D\uDD11")", "\"\xF0\x9F\x94\x91\"", R"("\ud83d\udd11")"},
      {"last BMP character", "\"\xEF\xBF\xBF\"", "\"\xEF\xBF\xBF\"", R"("\uffff")"},
      {"keys escaped too", "{\"\xC3\xA4\\n\": 1}", "{\"\xC3\xA4\\n\": 1}", R"({"\u00e4\n": 1})"},
      // Containers.
      {"empty array", "[]", "[]", ""},
      {"empty object", "{}", "{}", ""},
      {"empty ones nested", "[[], {}, [{}]]", "[[], {}, [{}]]", ""},
      {"no white space kept", " [ 1 ,\n2 ] ", "[1, 2]", ""},
      {"member order kept", R"({"z": 1, "a": {"y": [2, 3], "b": null}, "m": "x"})",
       R"({"z": 1, "a": {"y": [2, 3], "b": null}, "m": "x"})", ""},
      {"duplicate key: last value, first place", R"({"a": 1, "b": 2, "a": 3})",
       R"({"a": 3, "b": 2})", ""},
  };
  for (const auto& c : cases) {
    json doc;
    try {
      doc = parse_json(c.input);
    } catch (const failure& e) {
      // Counts as a failure but goes on with the next row, so one unreadable input does not hide
      // the others.
      ADD_FAILURE() << c.name << ": " << e.what();
      continue;
    }
    EXPECT_EQ(to_json_text(doc), c.unescaped) << c.name;
    EXPECT_EQ(to_json_text(doc, json_form::ascii_only), c.ascii.empty() ? c.unescaped : c.ascii)
        << c.name;
  }
}

// Here the C++ type picks the number form, with no reader involved: -1 is an int and stays "-1",
// while 1.0 is a double and gets its ".0".
TEST(Writer, ValuesBuiltInCode) {
  // The default battery level and a record built by a command.
  json summary = {{"id", "a"}, {"canPlaySound", false}, {"battery", -1}, {"level", 0.5}};
  EXPECT_EQ(to_json_text(summary),
            R"({"id": "a", "canPlaySound": false, "battery": -1, "level": 0.5})");
  EXPECT_EQ(to_json_text(json(1.0)), "1.0");
  // An empty container has no elements that could show its kind, so it is made by name.
  EXPECT_EQ(to_json_text(json::array()), "[]");
  EXPECT_EQ(to_json_text(json::object()), "{}");
}

// The significant digits of a number's text, without sign, decimal point,
// exponent and leading or trailing zeros: "-0.00120e+05" and "1.2" give "12".
std::string significant_digits(std::string_view text) {
  std::string digits;
  // Cutting at the exponent keeps its digits out, and zeros are skipped while nothing has been
  // collected. "100.0" and "1e+02" both give "1" and zero gives an empty text, so this compares
  // digits only; the magnitude is left to the strtod check.
  for (char c : text.substr(0, text.find_first_of("eE")))
    if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits;
}

// Every power of two, its neighbours, and random doubles of every magnitude:
// each written text reads back as the same double, with the digits of the
// shortest std::to_chars where the C++ library has it (not macOS before 13.3,
// which is why the writer does without it).
TEST(Writer, FloatsInTheShortestTextThatReadsBack) {
  std::vector<double> values;
  // From the smallest subnormal, 2^-1074, to the largest power of two a double holds. Below a
  // power of two the doubles lie closer together than above it, which is where the nearest short
  // digits can read back as the wrong neighbour. The three values per exponent make 6294, zero
  // among them.
  for (int e = -1074; e <= 1023; ++e) {
    double p = std::ldexp(1.0, e);
    values.insert(values.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, INFINITY)});
  }
  // The fixed seed gives the same values in every run, so a failure can be repeated.
  std::mt19937_64 random(20240611);
  while (values.size() < 60000) {
    // Random bits rather than a random number: the exponent bits are then evenly spread, so tiny
    // and huge values come up as often as ordinary ones. Patterns for infinity and NaN are dropped
    // and drawn again.
    double v = std::bit_cast<double>(random());
    if (std::isfinite(v)) values.push_back(v);
  }
  for (double v : values) {
    std::string text = to_json_text(json(v));
    // Compares exactly, without a tolerance. Since -0.0 equals 0.0, the sign of zero is covered
    // only by the table of documents above.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
#ifdef PINGOLO_HAVE_FLOAT_TO_CHARS
    // The longest shortest form, such as "-1.7976931348623157e+308", has 24 characters. to_chars
    // writes no terminating zero, so the text is bounded by the returned end.
    char buf[64];
    auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    EXPECT_EQ(significant_digits(text), significant_digits(std::string_view(buf, end - buf)))
        << text << " against " << std::string_view(buf, end - buf);
#endif
  }
}

TEST(Writer, MalformedUtf8InATextStillGivesValidJson) {
  // A failure text may carry any bytes (a library's message, a server's answer).
  struct bytes_case {
    const char* name;
    std::string text;
    std::string unescaped, ascii;
  };
  // The expected texts hold one U+FFFD for each malformed byte, not one per sequence: the three
  // bytes of the surrogate give three, the four bytes past U+10FFFF give four.
  const bytes_case cases[] = {
      {"stray continuation byte", "a\x80z", "\"a\xEF\xBF\xBDz\"", R"("a\ufffdz")"},
      {"cut sequence at the end", "a\xC3", "\"a\xEF\xBF\xBD\"", R"("a\ufffd")"},
      {"overlong slash", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"", R"("\ufffd\ufffd")"},
      {"UTF-8 surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"",
       R"("\ufffd\ufffd\ufffd")"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"",
       R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    // Built directly, so the malformed bytes reach the writer without passing the reader first.
    json doc = {{"error", c.text}};
    std::string unescaped = to_json_text(doc), ascii = to_json_text(doc, json_form::ascii_only);
    EXPECT_EQ(unescaped, "{\"error\": " + c.unescaped + "}") << c.name;
    EXPECT_EQ(ascii, "{\"error\": " + c.ascii + "}") << c.name;
    // Only the unescaped form is read back, as it is the one that carries bytes outside ASCII.
    EXPECT_NO_THROW(parse_json(unescaped)) << c.name;
  }
}

TEST(Writer, DeepNestingDoesNotExhaustTheStack) {
  // Reading, writing and destroying the document all have to cope with this depth. Each array but
  // the innermost holds one element, so no separator is written and the output must equal the
  // input exactly.
  const int depth = 200000;
  std::string text = std::string(depth, '[') + std::string(depth, ']');
  json doc = parse_json(text);
  EXPECT_EQ(to_json_text(doc), text);
}

}  // namespace
