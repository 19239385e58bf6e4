// Reading the trusted phone numbers from the identity service's page, and
// what each answer to a text request says.
#include "icloud/text_message.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

namespace {

// The masked numbers as the service writes them (U+2022 bullets).
const std::string first_number = "+49 \u2022\u2022\u2022\u2022 \u2022\u2022\u2022\u2022\u202217";
// Differs from the first number only in its last two digits, so a test that mixes up the two
// records fails on the text as well as on the id.
const std::string second_number = "+49 \u2022\u2022\u2022\u2022 \u2022\u2022\u2022\u2022\u202242";

// Builds one phone record. The reader takes only `id` and `numberWithDialCode`; the other members
// are extra content it has to ignore. `id` is json rather than int so that a case can pass a
// number or a text. A number without a space also works: `find` gives npos, npos + 1 wraps to 0,
// and "old" is kept whole. The size check in `lastTwoDigits` keeps `substr` from throwing on a
// number shorter than two characters.
json phone(json id, const std::string& number) {
  return {{"id", std::move(id)},
          {"numberWithDialCode", number},
          {"obfuscatedNumber", number.substr(number.find(' ') + 1)},
          {"lastTwoDigits", number.substr(number.size() < 2 ? 0 : number.size() - 2)},
          {"pushMode", "sms"}};
}

// The phone verification object with two numbers and no special state: nothing hidden, devices
// present, so a reader must report both numbers and no texted one. It serves both as the old JSON
// answer, dumped as it is, and as the inner object of the two page forms.
json verification(json extra = json::object()) {
  json v = {{"trustedPhoneNumbers", {phone(3, first_number), phone(7, second_number)}},
            {"securityCode", {{"length", 6}, {"tooManyCodesSent", false}}},
            {"noTrustedDevices", false},
            {"hideSendSMSCodeOption", false}};
  // `update` replaces whole top-level members and does not merge inside them. A case that passes
  // its own `trustedPhoneNumbers` therefore gets that list alone, not added to the two default
  // records.
  v.update(extra);
  return v;
}

// The 2026 page: another JSON script first, then the boot data.
std::string page(const json& boot) {
  // The first script carries a number at a path the reader knows, but its class is config. A
  // reader that took the first JSON script instead of the one with the word boot_args would report
  // id 99 and fail the case.
  return "<!DOCTYPE html>\n<html><head>\n"
         "<script type=\"application/json\" class=\"config\">{\"direct\": {\"twoSV\": "
         "{\"phoneNumberVerification\": {\"trustedPhoneNumbers\": [{\"id\": 99, "
         "\"numberWithDialCode\": \"decoy\"}]}}}}</script>\n"
         "<script type=\"application/json\" class=\"boot_args\">\n" +
         boot.dump() + "\n</script>\n</head><body></body></html>";
}

// Wraps `v` at the path that is tried first. `direct` comes in by value so that a case can set
// siblings of `twoSV`, such as `hasTrustedDevices`; a `twoSV` passed in it would be overwritten.
json newer(const json& v, json direct = json::object()) {
  direct["twoSV"] = {{"authFactors", {"robocall", "sms", "generatedcode"}},
                     {"bridgeInitiateData", {{"phoneNumberVerification", v}}}};
  return {{"direct", direct}};
}

// Wraps `v` at the path that is tried second, directly under `twoSV`.
json older(const json& v) {
  return {{"direct", {{"twoSV", {{"phoneNumberVerification", v}}}}}};
}

// A class attribute value of `size` characters, made of short words.
std::string long_class(size_t size) {
  // Words are three or four characters with their space, and the last one may overshoot `size` by
  // up to three. With 3500 the whole boot tag stays near 3550 characters, under the reader's bound
  // of 4096; with 27000 it is far over it. No word equals boot_args, so a match can come only from
  // what the caller appends.
  std::string words;
  while (words.size() < size) words += "c" + std::to_string(words.size() % 97) + " ";
  return words;
}

// `value` goes in unescaped: a double quote in it would end the attribute early, and a '>' would
// end the tag, since the reader stops at the first one.
std::string boot_tag_with_class(const std::string& value) {
  return "<script type=\"application/json\" class=\"" + value + "\">";
}

// One answer and what must be read from it. The defaults of the last two members let a case that
// expects no hidden option and no texted number leave them out.
struct read_case {
  const char* name;
  std::string answer;
  // Id and number text in the service's order. The ids compare as json, so the text "12" and the
  // number 12 are different.
  std::vector<std::pair<json, std::string>> numbers;
  bool hidden = false;
  std::optional<json> texted = std::nullopt;  // its id
};

// Compares through pairs because `trusted_phone` declares no equality. It is called both on the
// test's own thread and on the small-stack threads.
void expect_read(const read_case& c) {
  text_options got = read_text_options(c.answer);
  std::vector<std::pair<json, std::string>> numbers;
  for (const auto& p : got.numbers) numbers.emplace_back(p.id, p.number);
  EXPECT_EQ(numbers, c.numbers) << c.name;
  EXPECT_EQ(got.hidden, c.hidden) << c.name;
  // Fatal, because the dereference below needs both sides to hold a value. It leaves only this
  // function, so the caller's loop goes on to its next case.
  ASSERT_EQ(got.texted.has_value(), c.texted.has_value()) << c.name;
  if (c.texted) {
    EXPECT_EQ(got.texted->id, *c.texted) << c.name;
  }
}

TEST(TextOptions, ReadFromEachFormOfTheAnswer) {
  const std::vector<std::pair<json, std::string>> both = {{3, first_number}, {7, second_number}};
  // The default number is the second of the list on purpose: a reader that picked the first entry
  // instead of `trustedPhoneNumber` would report 3, not 7.
  json no_devices =
      verification({{"noTrustedDevices", true}, {"trustedPhoneNumber", phone(7, second_number)}});
  // The newer path wins over the older one on the same page.
  json both_paths = newer(verification());
  // Puts a different record at the path tried second, so reading the paths in the wrong order
  // shows up as id 1 with the text "old".
  both_paths["direct"]["twoSV"]["phoneNumberVerification"] =
      verification({{"trustedPhoneNumbers", {phone(1, "old")}}});
  std::string script_in_text = verification().dump();
  // The route case leaves `noTrustedDevices` false, so only the members beside `twoSV` can make
  // the reader look for a texted number. Where no default is given, the fallback needs a list of
  // exactly one number: id 5 is then both listed and texted.
  const read_case cases[] = {
      {"2026 page, newer path", page(newer(verification())), both},
      {"2026 page, older path", page(older(verification())), both},
      {"both paths: the newer one", page(both_paths), both},
      {"the old JSON answer", verification().dump(), both},
      {"ids as text",
       verification({{"trustedPhoneNumbers", {phone("12", first_number)}}}).dump(),
       {{"12", first_number}}},
      {"a number with Tcl in it stays text",
       page(newer(verification({{"trustedPhoneNumbers", {phone(2, "[exit 7] $x {")}}}))),
       {{2, "[exit 7] $x {"}}},
      {"records without id or number are left out",
       verification({{"trustedPhoneNumbers",
                      {{{"numberWithDialCode", first_number}},
                       {{"id", 4}},
                       {{"id", nullptr}, {"numberWithDialCode", first_number}},
                       {{"id", 5}, {"numberWithDialCode", ""}},
                       "text",
                       phone(7, second_number)}}})
           .dump(),
       {{7, second_number}}},
      {"hidden by the service", page(newer(verification({{"hideSendSMSCodeOption", true}}))), both,
       true},
      {"no trusted devices: the default number was texted", page(newer(no_devices)), both, false,
       json(7)},
      {"no trusted devices, said by the page's route",
       page(newer(verification({{"trustedPhoneNumber", phone(3, first_number)}}),
                  {{"hasTrustedDevices", false}, {"authInitialRoute", "auth/verify/phone"}})),
       both, false, json(3)},
      {"no trusted devices in the old JSON answer", no_devices.dump(), both, false, json(7)},
      {"no trusted devices and no default: the only number",
       verification({{"noTrustedDevices", true}, {"trustedPhoneNumbers", {phone(5, first_number)}}})
           .dump(),
       {{5, first_number}},
       false,
       json(5)},
      {"an upper-case tag and single quotes",
       "<HTML><SCRIPT type='application/json' class='app boot_args'>" +
           newer(verification()).dump() + "</SCRIPT>",
       both},
      {"an unquoted class, spaces around '=' and a self-closing slash",
       "<script/type=application/json class = boot_args >" + newer(verification()).dump() +
           "</script>",
       both},
      {"boot_args among many words of a class, the tag under the bound",
       boot_tag_with_class(long_class(3500) + " boot_args") + newer(verification()).dump() +
           "</script>",
       both},
      {"the first class attribute counts",
       "<script class=\"config\" class=\"boot_args\">{}</script>" + page(newer(verification())),
       both},
  };
  for (const auto& c : cases) expect_read(c);
}

TEST(TextOptions, AnAnswerThatCantBeReadOffersNothing) {
  // Where no boot data script is found, the reader tries the whole answer as JSON; HTML fails
  // there, and "[1, 2]" parses but is no object. In the case about the list, the braces around
  // "id" and 3 build an object, not an array.
  const read_case cases[] = {
      {"a page without boot data", "<!DOCTYPE html><html><body>Apple Account</body></html>", {}},
      {"boot data that is not JSON",
       "<script type=\"application/json\" class=\"boot_args\">{\"direct\": </script>",
       {}},
      {"boot data never closed",
       "<script type=\"application/json\" class=\"boot_args\">" + newer(verification()).dump(),
       {}},
      {"boot data without the phone object", page({{"direct", {{"twoSV", json::object()}}}}), {}},
      {"the list is not an array",
       page(newer(verification({{"trustedPhoneNumbers", {{"id", 3}}}}))),
       {}},
      {"nested deeper than any answer is read",
       page({{"direct", json::parse(std::string(600, '[') + std::string(600, ']'))}}),
       {}},
      {"empty", "", {}},
      {"JSON that is not an object", "[1, 2]", {}},
      {"boot_args only as part of a word or in another attribute",
       "<script class=\"boot_args_old\" data-class=\"boot_args\" title=\"class=boot_args\">" +
           newer(verification()).dump() + "</script>",
       {}},
      {"a tag named otherwise",
       "<scripts class=\"boot_args\">" + newer(verification()).dump() + "</scripts>",
       {}},
      {"a boot tag longer than any the service writes is passed over",
       boot_tag_with_class(long_class(27000) + " boot_args") + newer(verification()).dump() +
           "</script>",
       {}},
  };
  for (const auto& c : cases) expect_read(c);
}

// The page is the service's: the reader's stack and work must not grow with
// what a tag holds. Run on a thread with the 512 KiB stack a secondary
// thread gets on macOS.
TEST(TextOptions, CraftedPagesAreReadOnASmallStack) {
  const std::vector<std::pair<json, std::string>> both = {{3, first_number}, {7, second_number}};
  const std::string boot = newer(verification()).dump() + "</script>";
  // Two million tag openings without a '>'. The reader gives up at the first opening that has
  // none; searching on from each of them would rescan the rest of the text every time and take
  // quadratic work.
  std::string unclosed;
  while (unclosed.size() < 16 * 1024 * 1024) unclosed += "<script ";
  const read_case cases[] = {
      {"a class of 3,500 characters", boot_tag_with_class(long_class(3500) + " boot_args") + boot,
       both},
      {"a class of 27,000 characters",
       boot_tag_with_class(long_class(27000) + " boot_args") + boot,
       {}},
      {"a long class, then the real boot data",
       boot_tag_with_class(long_class(27000) + " boot_args") + "{}</script>" +
           page(newer(verification())),
       both},
      {"16 MB of unclosed script tags", unclosed, {}},
      {"16 MB of unclosed script tags after the boot data", page(newer(verification())) + unclosed,
       both},
  };
  // One thread per case, joined before the next starts, so the reference to `c` stays valid. Too
  // much stack use would crash the process rather than fail an expectation.
  for (const auto& c : cases) {
#ifdef __APPLE__
    // A secondary thread on macOS has 512 KiB of stack to begin with.
    std::thread([&c] { expect_read(c); }).join();
#else
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
    pthread_t thread;
    // Captures nothing, which is what lets it convert to the plain function pointer
    // `pthread_create` takes; the case travels through `arg` instead.
    auto run = [](void* arg) -> void* {
      expect_read(*static_cast<const read_case*>(arg));
      return nullptr;
    };
    // The cast only fits the `void*` parameter: the thread turns it back into a const pointer and
    // never writes to the case.
    ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<read_case*>(&c)), 0) << c.name;
    // The attributes matter only while the thread is created, so they can go before the join.
    pthread_attr_destroy(&attr);
    ASSERT_EQ(pthread_join(thread, nullptr), 0) << c.name;
#endif
  }
}

TEST(TextAnswers, EachSignalHasItsText) {
  // These texts are repeated from `judge_text_answer`, since the header shares only the locked
  // one. A change of wording there has to be made here too.
  const std::string cant =
      "Apple kann gerade keine SMS an diese Nummer senden. Bitte sp\u00E4ter erneut versuchen "
      "oder eine andere Nummer w\u00E4hlen.";
  const std::string too_many =
      "Es wurden zu viele Codes gesendet. Bitte den zuletzt erhaltenen Code eingeben.";
  const std::string wait = "Bitte einen Moment warten, bevor ein neuer Code angefordert wird.";
  const std::string unconfirmed =
      "iCloud hat das Senden der SMS nicht best\u00E4tigt. Bitte erneut versuchen oder den Code "
      "vom Ger\u00E4t eingeben.";
  // With status 200 this body has a `securityCode` object, which alone would count as sent. The
  // cases built from it thus also check that refusals are judged before the status.
  auto code = [](const char* flag) {
    return json{{"securityCode", {{"length", 6}, {flag, true}}}, {"mode", "sms"}}.dump();
  };
  struct {
    const char* name;
    long status;
    std::string body;
    bool sent, locked;
    std::string text;
  } cases[] = {
      {"sent", 200, json{{"mode", "sms"}, {"securityCode", {{"length", 6}}}}.dump(), true, false,
       ""},
      {"sent, the whole record", 200,
       json{{"trustedPhoneNumbers", json::array({{{"id", 7}}})},
            {"phoneNumber", {{"id", 7}}},
            {"mode", "sms"},
            {"securityCode", {{"length", 6}}}}
           .dump(),
       true, false, ""},
      // A 2xx that is no record of a text: nothing may have gone.
      {"an empty 200", 200, "", false, false, unconfirmed},
      {"204", 204, "", false, false, unconfirmed},
      {"an HTML page", 200, "<!DOCTYPE html><html><body>Apple Account</body></html>", false, false,
       unconfirmed},
      {"an empty list", 200, "[]", false, false, unconfirmed},
      {"an empty object", 200, "{}", false, false, unconfirmed},
      {"securityCode that is no object", 200, R"({"securityCode":true})", false, false,
       unconfirmed},
      // A 503 refuses this text; it says nothing about sign-ins.
      {"503 with a page", 503, "<html>Service Unavailable</html>", false, false,
       "iCloud kann gerade keine SMS senden; bitte sp\u00E4ter erneut versuchen oder den Code "
       "vom Ger\u00E4t eingeben"},
      {"-28248 with 500", 500,
       R"({"service_errors":[{"code":"-28248","message":"Verification codes can't be sent"}],"hasError":true})",
       false, false, cant},
      {"-28248 as serviceErrors, a number", 400, R"({"serviceErrors":[{"code":-28248}]})", false,
       false, cant},
      {"too many codes sent", 200, code("tooManyCodesSent"), false, false, too_many},
      {"cool-down", 200, code("securityCodeCooldown"), false, false, wait},
      {"locked", 200, code("securityCodeLocked"), false, true, VERIFICATION_LOCKED_TEXT},
      {"too many codes validated", 423, code("tooManyCodesValidated"), false, true,
       VERIFICATION_LOCKED_TEXT},
      {"a wrong id", 412, R"({"hasError":true})", false, false,
       "SMS konnte nicht gesendet werden (HTTP 412)."},
      {"the wrong method twice", 405, "", false, false,
       "SMS konnte nicht gesendet werden (HTTP 405)."},
      {"any other status, not JSON", 502, "<html>bad gateway</html>", false, false,
       "SMS konnte nicht gesendet werden (HTTP 502)."},
  };
  for (const auto& c : cases) {
    text_answer got = judge_text_answer(c.status, c.body);
    EXPECT_EQ(got.sent, c.sent) << c.name;
    EXPECT_EQ(got.locked, c.locked) << c.name;
    EXPECT_EQ(got.text, c.text) << c.name;
  }
}

}  // namespace
