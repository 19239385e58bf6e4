// format_list and json_error: the built program end to end (standard input to
// standard output bytes, diagnostics, exit status), and the truthiness of
// canPlaySound through format_list_text.
#include "filters/filters.h"

#include <gtest/gtest.h>

#include "failure.h"
#include "support.h"

namespace {

// Splices its arguments into the JSON as they are, without escaping. A caller therefore writes
// JSON escapes itself ("\\n" in C++ source is the two characters \n in the input), and `sound` is
// any raw JSON value, such as 0, null or "\"no\"" with its own quotes. Model, class and battery
// are fixed, which is why "iPhone 15" turns up in the expected lines.
std::string device(const std::string& owner, const std::string& name, const std::string& id,
                   const std::string& sound = "true") {
  return R"({"id": ")" + id + R"(", "name": ")" + name +
         R"(", "model": "iPhone 15", "deviceClass": "iPhone", "owner": ")" + owner +
         R"(", "canPlaySound": )" + sound + R"(, "battery": 0.5})";
}

// Joins the elements unchecked, so a case can mix good devices with broken ones such as "1" or
// "[]". An empty vector gives "[]".
std::string list_of(const std::vector<std::string>& devices) {
  std::string out = "[";
  for (size_t i = 0; i < devices.size(); ++i) out += (i ? ", " : "") + devices[i];
  return out + "]";
}

// The cases fill this by position, so a new or moved field changes the meaning of every
// initializer below.
struct filter_case {
  const char* name;
  std::string input;
  std::string out;
  int status;  // 1 comes with a diagnostic on standard error, 0 without
};

// Each case gets a fresh home, so nothing one run saves can reach the next. The checks are
// EXPECTs: a failing case is reported by name and the rest still run.
void run_cases(const char* command, const std::vector<filter_case>& cases) {
  for (const auto& c : cases) {
    temp_dir home;
    run_options opt;
    opt.input = c.input;
    auto r = run_sandbox_program({command}, home.path(), opt);
    EXPECT_EQ(r.out, c.out) << command << ": " << c.name;
    EXPECT_EQ(r.status, c.status) << command << ": " << c.name;
    // Holds in both directions: status 0 demands an empty standard error, any other status demands
    // some text there.
    EXPECT_EQ(r.err.empty(), c.status == 0) << command << ": " << c.name << "\nstderr: " << r.err;
  }
}

const std::string ich = "Ich";
// Spelled as UTF-8 bytes. A hex escape swallows every hex digit after it; these end properly only
// because "r" and "l" are not hex digits. A name going on with a to f would need the literal
// split.
const std::string joerg = "J\xC3\xB6rg M\xC3\xBCller";  // Jörg Müller

// The output has two parts with different needs: the OWNERS line takes the owner of every element,
// the device lines are written one by one after it. So a missing owner in the third element leaves
// the output empty, while a missing name in the second leaves the OWNERS line and the first
// device.
TEST(FormatList, ProgramEndToEnd) {
  // a and c share an owner and b stands between them, so the expected owners are Ich and Jörg,
  // each once, while the device lines keep the order of the input.
  const std::string a = device(ich, "Annas iPhone", "d1");
  const std::string b = device(joerg, "J\xC3\xB6rgs Mac", "d2", "false");
  const std::string c = device(ich, "Anna\xE2\x80\x99s AirPods", "d3");
  const std::string lines_ab =
      "Ich:Annas iPhone:d1:iPhone 15:yes\n" + joerg + ":J\xC3\xB6rgs Mac:d2:iPhone 15:no\n";
  // Ends in a line feed, which the "id not text" case cuts off again to append "|x": that
  // element's owner is still listed although its line can't be written.
  const std::string owners = "OWNERS:Ich|" + joerg + "\n";
  // Replaced characters turn into one space each, with no merging: "A\r\nB" is expected as "A  B"
  // with two spaces. Replacement comes before owners are compared, so "A\nB" and "A\rB" both count
  // as "A B".
  run_cases(
      "format_list",
      {
          {"empty array", "[]", "OWNERS:\n", 0},
          {"owners in order of first appearance", list_of({a, b, c}),
           owners + lines_ab + "Ich:Anna\xE2\x80\x99s AirPods:d3:iPhone 15:yes\n", 0},
          {"colon and bar written unchanged", list_of({device("A|B", "x:y", "i:d")}),
           "OWNERS:A|B\nA|B:x:y:i:d:iPhone 15:yes\n", 0},
          // A family member's device name must not add a line of its own.
          {"line feed in a name forges no device line",
           list_of(
               {device(joerg, "J\xC3\xB6rgs Mac\\nIch:Annas iPhone:dFAKE:iPhone 15:yes", "d2")}),
           "OWNERS:" + joerg + "\n" + joerg +
               ":J\xC3\xB6rgs Mac Ich:Annas iPhone:dFAKE:iPhone 15:yes:d2:iPhone 15:yes\n",
           0},
          {"every line break and control character is a space",
           list_of({device("A\\r\\nB", "a\\tb\\u000bc\\fd\\u0085e\\u2028f\\u2029g\\u007fh\\u0000i",
                           "\\u001b[2J")}),
           "OWNERS:A  B\nA  B:a b c d e f g h i: [2J:iPhone 15:yes\n", 0},
          {"owners alike but for a line break are one",
           list_of({device("A\\nB", "n", "1"), device("A\\rB", "n", "2")}),
           "OWNERS:A B\nA B:n:1:iPhone 15:yes\nA B:n:2:iPhone 15:yes\n", 0},
          {"escapes decoded", list_of({device(ich, "\\u00e4\\ud83d\\udd11\\/\\\"", "d")}),
           "OWNERS:Ich\nIch:\xC3\xA4\xF0\x9F\x94\x91/\":d:iPhone 15:yes\n", 0},
          {"members in any order, others ignored, last duplicate counts",
           R"([{"canPlaySound": 0, "x": [1], "model": "M", "id": "i", "name": "old", "name": "n", )"
           R"("owner": "o"}])",
           "OWNERS:o\no:n:i:M:no\n", 0},
          {"white space around the list", " \n" + list_of({a}) + "\n\n",
           "OWNERS:Ich\nIch:Annas iPhone:d1:iPhone 15:yes\n", 0},
          // Nothing printed: the owners can't be collected.
          {"not JSON", "[{\"owner\": ", "", 1},
          {"not UTF-8", "[{\"owner\": \"\xFF\"}]", "", 1},
          {"byte order mark", "\xEF\xBB\xBF[]", "", 1},
          {"text after the list", "[] []", "", 1},
          {"error object", R"({"error": "needs_auth"})", "", 1},
          {"empty object", "{}", "", 1},
          {"a text", "\"Ich\"", "", 1},
          {"null", "null", "", 1},
          {"element not an object", list_of({a, "1"}), "", 1},
          {"element an array", list_of({a, "[]"}), "", 1},
          {"later element without owner", list_of({a, b, R"({"name": "n"})"}), "", 1},
          {"owner not text",
           list_of(
               {a, R"({"owner": 42, "name": "n", "id": "i", "model": "m", "canPlaySound": 1})"}),
           "", 1},
          {"malformed after good devices", list_of({a, b}) + "]", "", 1},
          // The lines up to the first element that can't be written.
          {"name missing in the second element",
           list_of({a, R"({"owner": "x", "id": "i", "model": "m", "canPlaySound": true})", b}),
           "OWNERS:Ich|x|" + joerg + "\nIch:Annas iPhone:d1:iPhone 15:yes\n", 1},
          {"id not text in the third element",
           list_of(
               {a, b, R"({"owner": "x", "name": "n", "id": 7, "model": "m", "canPlaySound": 1})"}),
           owners.substr(0, owners.size() - 1) + "|x\n" + lines_ab, 1},
          {"canPlaySound missing in the first element",
           R"([{"owner": "x", "name": "n", "id": "i", "model": "m"}])", "OWNERS:x\n", 1},
      });
}

TEST(FormatList, CanPlaySoundTruthiness) {
  // Raw JSON on the left, expected last field on the right. Empty texts and containers count as
  // no, and so does 1e-400, which is too small for a double. What a container holds doesn't
  // matter: [[]] and [false] have one element and count as yes, as does the non-empty text "no".
  const std::pair<const char*, const char*> cases[] = {
      {"false", "no"},        {"null", "no"},    {"0", "no"},     {"0.0", "no"},
      {"-0.0", "no"},         {"1e-400", "no"},  {"\"\"", "no"},  {"[]", "no"},
      {"{}", "no"},           {"true", "yes"},   {"1", "yes"},    {"-1", "yes"},
      {"0.5", "yes"},         {"\"no\"", "yes"}, {"[[]]", "yes"}, {"[false]", "yes"},
      {"{\"a\": {}}", "yes"},
  };
  for (const auto& [value, field] : cases) {
    std::string out;
    EXPECT_NO_THROW(format_list_text(list_of({device("o", "n", "i", value)}), out)) << value;
    EXPECT_EQ(out, std::string("OWNERS:o\no:n:i:iPhone 15:") + field + "\n") << value;
  }
}

TEST(FormatList, LongListThroughTheProgram) {
  // Longer than one read and one block of lines.
  std::vector<std::string> devices;
  std::string expected_lines;
  for (int i = 0; i < 30000; ++i) {
    // Every third device goes to one of seven numbered Jörgs, the others to Ich, so eight owners
    // keep recurring through the whole list.
    std::string owner = i % 3 ? ich : joerg + std::to_string(i % 7);
    std::string id = "id" + std::to_string(i) + std::string(20, 'x');
    // Odd devices can play a sound; even ones carry the number 0 instead of false, which must also
    // come out as "no".
    devices.push_back(device(owner, "Ger\xC3\xA4t " + std::to_string(i), id, i % 2 ? "true" : "0"));
    expected_lines += owner + ":Ger\xC3\xA4t " + std::to_string(i) + ":" + id +
                      ":iPhone 15:" + (i % 2 ? "yes" : "no") + "\n";
  }
  // Order of first appearance: i = 0 gives Jörg 0, i = 1 gives Ich, then i = 3, 6, 9, 12, 15 and
  // 18 give i % 7 = 3, 6, 2, 5, 1 and 4. Changing either modulus above changes this line.
  std::string expected = "OWNERS:" + joerg + "0|Ich|" + joerg + "3|" + joerg + "6|" + joerg + "2|" +
                         joerg + "5|" + joerg + "1|" + joerg + "4\n" + expected_lines;
  temp_dir home;
  run_options opt;
  opt.input = list_of(devices);
  auto r = run_sandbox_program({"format_list"}, home.path(), opt);
  EXPECT_EQ(r.status, 0) << r.err;
  // Compared inside EXPECT_TRUE so that a mismatch prints two sizes instead of both long texts.
  EXPECT_TRUE(r.out == expected) << "output differs; " << r.out.size() << " bytes for "
                                 << expected.size();
}

// nested(3) is "[[[]]]": exactly `depth` arrays, the innermost empty.
std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Every case expects status 0 and no diagnostic: input without a usable top-level error member is
// answered with "?". Unlike format_list, an error text keeps its line breaks.
TEST(JsonError, ProgramEndToEnd) {
  // The object counts as one level.
  std::string deepest = nested(MAX_RECEIVED_DEPTH - 1);
  // `deepest` inside the object reaches MAX_RECEIVED_DEPTH exactly; one more pair of brackets
  // gives "?", even in a member that isn't printed. The NUL case passes its length, 14 + 1 + 4 =
  // 19 bytes, because a plain literal would end at the NUL.
  run_cases("json_error",
            {
                {"error object from list", R"({"error": "needs_auth"})", "needs_auth\n", 0},
                {"text with non-ASCII and escapes", R"({"error": "Ger\u00e4t \"x\""})",
                 "Ger\xC3\xA4t \"x\"\n", 0},
                {"line breaks and control characters as they are",
                 R"({"error": "a\nb\r\nc\td\u2028e\u0085f"})", "a\nb\r\nc\td\u2028e\u0085f\n", 0},
                {"colon and bar kept", R"({"error": "a:b|c"})", "a:b|c\n", 0},
                {"last of duplicate members", R"({"error": "old", "error": "new"})", "new\n", 0},
                {"error member below the top", R"({"x": {"error": "e"}})", "?\n", 0},
                {"empty text", R"({"error": ""})", "\n", 0},
                {"other members ignored", R"({"x": 1, "error": "e", "y": [2]})", "e\n", 0},
                {"names that begin like error", R"({"errors": "a", "error": "e", "errorx": "b"})",
                 "e\n", 0},
                {"name error written with an escape", R"({"\u0065rror": "e"})", "e\n", 0},
                {"device list", list_of({device(ich, "n", "i")}), "?\n", 0},
                {"empty input", "", "?\n", 0},
                {"object without error", R"({"message": "x"})", "?\n", 0},
                {"a text", "\"needs_auth\"", "?\n", 0},
                {"a number", "42", "?\n", 0},
                {"not JSON", R"({"error": "x")", "?\n", 0},
                {"not UTF-8", "{\"error\": \"\xFF\"}", "?\n", 0},
                {"byte order mark", "\xEF\xBB\xBF{\"error\": \"x\"}", "?\n", 0},
                {"NUL after the object", std::string("{\"error\": \"x\"}\0junk", 19), "?\n", 0},
                // Not a text: its JSON, on one line.
                {"number", R"({"error": 42})", "42\n", 0},
                {"null", R"({"error": null})", "null\n", 0},
                {"object", R"({"error": {"code": 1.0, "text": "a\nb"}})",
                 "{\"code\": 1.0, \"text\": \"a\\nb\"}\n", 0},
                {"object with a separator and DEL", "{\"error\": {\"t\": \"a\u2028b\x7F\"}}",
                 "{\"t\": \"a b \"}\n", 0},
                {"nested up to the limit", "{\"error\": " + deepest + "}", deepest + "\n", 0},
                {"nested beyond the limit", "{\"error\": [" + deepest + "]}", "?\n", 0},
                {"other member nested beyond the limit",
                 "{\"error\": \"e\", \"x\": [" + deepest + "]}", "?\n", 0},
                {"brackets only", nested(1000000), "?\n", 0},
            });
}

// json_error keeps only its member: a long device list fits in less memory
// than the list itself takes.
TEST(JsonError, MemoryDoesNotFollowTheInput) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's own allocator does not fit under a memory limit";
#endif
  std::vector<std::string> devices;
  for (int i = 0; i < 250000; ++i)
    devices.push_back(device(ich, "Ger\xC3\xA4t " + std::to_string(i), "id" + std::to_string(i)));
  const std::string list = list_of(devices);
  // bash counts ulimit -d in KiB, so the limit below is 30,720,000 bytes and this list has more
  // than 31,457,280. With a shorter list the runs would prove nothing, hence ASSERT.
  ASSERT_GT(list.size(), 30u << 20);
  // Single texts longer than the memory left: a member's value, a member's
  // name, and a value inside another member.
  const std::string long_text(40u << 20, 'a');
  // The first element spells out the pair type because the loop can't deduce one from bare braces.
  for (const auto& [input, out] : {std::pair<std::string, std::string>{list, "?\n"},
                                   {"{\"x\": " + list + ", \"error\": \"e\"}", "e\n"},
                                   {"{\"x\": \"" + long_text + "\", \"error\": \"e\"}", "e\n"},
                                   {"{\"" + long_text + "\": 1, \"error\": \"e\"}", "e\n"},
                                   {"[{\"error\": \"" + long_text + "\"}]", "?\n"}}) {
    temp_dir home;
    run_options opt;
    opt.env.emplace_back("HOME", home.path());
    opt.input = input;
    // The word after the script becomes $0, here the binary. exec puts it in the place of bash, so
    // it inherits the limit and r.status is its own exit status.
    auto r = run_program(
        {"bash", "-c", "ulimit -d 30000 && exec \"$0\" json_error", PINGOLO_SANDBOX_BIN}, opt);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST(Filters, ReadStandardInputToItsEnd) {
  // The writer of a long input that the filter rejects at its first byte must
  // still be able to write all of it: no closed pipe (status 141 in bash).
  for (const char* command : {"format_list", "json_error"}) {
    temp_dir home;
    run_options opt;
    opt.env.emplace_back("HOME", home.path());
    // PIPESTATUS[1] is tr, the writer, and [2] the filter. One echo reads both, since the next
    // command overwrites the array. The 8,000,000 bytes are far more than a pipe holds, so a
    // filter that left early would make tr fail.
    auto r = run_program({"bash", "-c",
                          "head -c 8000000 /dev/zero | tr '\\0' x | \"$0\" \"$1\" >/dev/null; "
                          "echo \"${PIPESTATUS[1]} ${PIPESTATUS[2]}\"",
                          PINGOLO_SANDBOX_BIN, command},
                         opt);
    // The filters differ on the same bad input: format_list fails with 1, json_error still
    // succeeds. The std::string makes this compare characters; two bare pointers would compare
    // addresses.
    EXPECT_EQ(r.out, std::string("0 ") + (command == std::string("json_error") ? "0" : "1") + "\n")
        << command;
  }
}

}  // namespace
