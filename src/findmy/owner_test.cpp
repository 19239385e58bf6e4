/*
 * Checks which owner name a shared or unshared device gets, by running a table of JSON snippets
 * through family_of and then resolve_owner. A single test walks the table: it parses both texts of
 * a row, builds the family lookup from the user information and the account's dsid, and compares
 * the name found for the device, or expects a failure. Rows share nothing but the two constant
 * family texts, so their order doesn't matter and a new case is just a new row.
 */
#include "findmy/owner.h"

#include <gtest/gtest.h>

#include "failure.h"

namespace {

// Both JSON members are source text, parsed only inside the test. The name plays no part in the
// result; it labels the row in a failure message.
struct owner_case {
  const char* name;
  const char* content;
  const char* user_info;
  // Only decides who counts as another member in family_of. The account's own name is still stored
  // in by_dsid, so a shared device with ownerDsid "100" gives "Anna Berg", not "Ich".
  const char* my_dsid;
  const char* owner;  // nullptr: resolve_owner raises a failure
};

// The account is "100"; "200" and "300" are family members.
const char* const family_of_three = R"({"membersInfo": {
  "100": {"fullName": "Anna Berg"},
  "200": {"fullName": "Jörg Müller", "firstName": "Jörg", "lastName": "Müller"},
  "300": {"firstName": "Lea", "lastName": "Berg"}}})";
// With my_dsid "100" one other member remains, so lone_other becomes "Jörg Müller". With an empty
// my_dsid both members count as others, lone_other stays empty and an unknown owner ends as
// "Familie".
const char* const family_of_two = R"({"membersInfo": {
  "100": {"fullName": "Anna Berg"}, "200": {"firstName": "Jörg", "lastName": "Müller"}}})";

// Some rows add the empty members "8" and "9": with "7" that makes three others, so lone_other
// stays empty and the name must come from the dsid lookup. White-space names differ by path: the
// lookup returns them untrimmed, while lone_other is trimmed to empty and falls through to
// "Familie".
const owner_case owner_cases[] = {
    {"own device", R"({"id": "a"})", family_of_three, "100", "Ich"},
    {"fmlyShare false, ownerDsid of a member", R"({"fmlyShare": false, "ownerDsid": "200"})",
     family_of_three, "100", "Ich"},
    {"fmlyShare 0", R"({"fmlyShare": 0, "ownerDsid": "200"})", family_of_three, "100", "Ich"},
    {"fmlyShare 1 counts as shared", R"({"fmlyShare": 1, "ownerDsid": "200"})", family_of_three,
     "100", "Jörg Müller"},
    {"ownerDsid text", R"({"fmlyShare": true, "ownerDsid": "200"})", family_of_three, "100",
     "Jörg Müller"},
    {"ownerDsid number matches its decimal key", R"({"fmlyShare": true, "ownerDsid": 200})",
     family_of_three, "100", "Jörg Müller"},
    {"dsid when ownerDsid is missing", R"({"fmlyShare": true, "dsid": "200"})", family_of_three,
     "100", "Jörg Müller"},
    {"dsid when ownerDsid is empty", R"({"fmlyShare": true, "ownerDsid": "", "dsid": 300})",
     family_of_three, "100", "Lea Berg"},
    {"ownerDsid before dsid", R"({"fmlyShare": true, "ownerDsid": "300", "dsid": "200"})",
     family_of_three, "100", "Lea Berg"},
    {"shared device of the account itself", R"({"fmlyShare": true, "ownerDsid": "100"})",
     family_of_three, "100", "Anna Berg"},
    {"first and last name joined", R"({"fmlyShare": true, "ownerDsid": "300"})", family_of_three,
     "100", "Lea Berg"},
    {"empty fullName, first name only", R"({"fmlyShare": true, "ownerDsid": "7"})",
     R"({"membersInfo": {"7": {"fullName": "", "firstName": "Lea"}, "8": {}, "9": {}}})", "100",
     "Lea"},
    {"last name only", R"({"fmlyShare": true, "ownerDsid": "7"})",
     R"({"membersInfo": {"7": {"lastName": "Berg"}, "8": {}, "9": {}}})", "100", "Berg"},
    {"names that are not texts count as empty", R"({"fmlyShare": true, "ownerDsid": "7"})",
     R"({"membersInfo": {"7": {"fullName": 42, "firstName": null, "lastName": "Berg"}}})", "100",
     "Berg"},
    {"white-space first name is shown untrimmed", R"({"fmlyShare": true, "ownerDsid": "7"})",
     R"({"membersInfo": {"7": {"firstName": "  "}, "8": {}, "9": {}}})", "100", "  "},
    {"unknown owner in a family of two: the other member",
     R"({"fmlyShare": true, "ownerDsid": "999"})", family_of_two, "100", "Jörg Müller"},
    {"no owner dsid in a family of two: the other member", R"({"fmlyShare": true})", family_of_two,
     "100", "Jörg Müller"},
    {"owner without names in a family of two", R"({"fmlyShare": true, "ownerDsid": "200"})",
     R"({"membersInfo": {"100": {"fullName": "Anna Berg"}, "200": {}}})", "100", "Familie"},
    {"lone other member with a white-space name only", R"({"fmlyShare": true})",
     R"({"membersInfo": {"100": {}, "200": {"firstName": " "}}})", "100", "Familie"},
    {"unknown owner in a family of three", R"({"fmlyShare": true, "ownerDsid": "999"})",
     family_of_three, "100", "Familie"},
    {"own dsid unknown: the account counts as another member",
     R"({"fmlyShare": true, "ownerDsid": "999"})", family_of_two, "", "Familie"},
    {"family of one", R"({"fmlyShare": true, "ownerDsid": "999"})",
     R"({"membersInfo": {"100": {"fullName": "Anna Berg"}}})", "100", "Familie"},
    {"no family information", R"({"fmlyShare": true, "ownerDsid": "200"})", "{}", "100", "Familie"},
    {"family information without membersInfo", R"({"fmlyShare": true, "ownerDsid": "200"})",
     R"({"familyName": "Berg"})", "100", "Familie"},
    {"family information that is not an object", R"({"fmlyShare": true})", "[1]", "100", "Familie"},
    {"membersInfo array, shared device", R"({"fmlyShare": true, "ownerDsid": "200"})",
     R"({"membersInfo": ["200"]})", "100", nullptr},
    {"membersInfo null, shared device without owner", R"({"fmlyShare": true})",
     R"({"membersInfo": null})", "100", nullptr},
    {"membersInfo text, own device", R"({"fmlyShare": false})", R"({"membersInfo": "x"})", "100",
     "Ich"},
};

TEST(ResolveOwner, Cases) {
  for (const auto& c : owner_cases) {
    json content = parse_json(c.content);
    json user_info = parse_json(c.user_info);
    if (!c.owner) {
      // A membersInfo of the wrong kind only sets members_invalid in family_of; resolve_owner
      // raises the failure, and only after the fmlyShare check. Hence the unshared row with a text
      // there still expects "Ich".
      EXPECT_THROW(resolve_owner(content, family_of(user_info, c.my_dsid)), failure) << c.name;
      // A null owner must not reach the comparison below, which reads it as a C string.
      continue;
    }
    // An unexpected exception is reported under the row's name and the loop goes on; uncaught, it
    // would end the test and leave the later rows unchecked.
    try {
      EXPECT_EQ(resolve_owner(content, family_of(user_info, c.my_dsid)), c.owner) << c.name;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

}  // namespace
