/*
 * Compares device summaries with the exact text expected in the device list, and account dsids
 * with their text form. The first test runs a device record through family_of and device_summary
 * and serialises the result; the second calls account_dsid alone. Both walk a table whose rows are
 * independent of each other.
 */
#include "findmy/summary.h"

#include <gtest/gtest.h>

#include "output.h"

namespace {

struct summary_case {
  const char* name;
  const char* content;
  const char* summary;  // as written in the device list
};

// The account is "1" in the device rows, so "2" is the one other member. The shared row names it
// by the number 2, which has to match the text key.
const char* const members = R"({"membersInfo": {"1": {}, "2": {"fullName": "Jörg Müller"}}})";

// Missing and null differ: without batteryLevel the battery is -1, with a null one it stays null.
// SND is judged by truthiness instead, so 1 and "ja" give true while an empty text gives false.
const summary_case summary_cases[] = {
    {"full record, extra members dropped",
     R"({"batteryLevel": 0.82, "features": {"SND": true, "LCK": true}, "deviceClass": "iPhone",
         "deviceDisplayName": "iPhone 15", "name": "Anna’s iPhone", "id": "dA1f", "prsId": "x"})",
     R"({"id": "dA1f", "name": "Anna’s iPhone", "model": "iPhone 15", "deviceClass": "iPhone", "owner": "Ich", "canPlaySound": true, "battery": 0.82})"},
    {"empty record", "{}",
     R"({"id": "", "name": "", "model": "", "deviceClass": "", "owner": "Ich", "canPlaySound": false, "battery": -1})"},
    {"null stays null",
     R"({"id": null, "name": null, "deviceDisplayName": null, "deviceClass": null,
         "features": null, "batteryLevel": null})",
     R"({"id": null, "name": null, "model": null, "deviceClass": null, "owner": "Ich", "canPlaySound": false, "battery": null})"},
    {"battery 1 and values of other kinds as received",
     R"({"id": 17, "name": ["a"], "batteryLevel": 1, "features": {"SND": 1}})",
     R"({"id": 17, "name": ["a"], "model": "", "deviceClass": "", "owner": "Ich", "canPlaySound": true, "battery": 1})"},
    {"battery 1.0", R"({"batteryLevel": 1.0, "features": {"SND": "ja"}})",
     R"({"id": "", "name": "", "model": "", "deviceClass": "", "owner": "Ich", "canPlaySound": true, "battery": 1.0})"},
    {"SND false", R"({"features": {"SND": false}, "batteryLevel": 0})",
     R"({"id": "", "name": "", "model": "", "deviceClass": "", "owner": "Ich", "canPlaySound": false, "battery": 0})"},
    {"SND empty text", R"({"features": {"SND": ""}})",
     R"({"id": "", "name": "", "model": "", "deviceClass": "", "owner": "Ich", "canPlaySound": false, "battery": -1})"},
    {"features without SND", R"({"features": {"MSG": true}})",
     R"({"id": "", "name": "", "model": "", "deviceClass": "", "owner": "Ich", "canPlaySound": false, "battery": -1})"},
    {"features not an object", R"({"features": ["SND"]})",
     R"({"id": "", "name": "", "model": "", "deviceClass": "", "owner": "Ich", "canPlaySound": false, "battery": -1})"},
    {"family device", R"({"id": "f9", "fmlyShare": true, "ownerDsid": 2})",
     R"({"id": "f9", "name": "", "model": "", "deviceClass": "", "owner": "Jörg Müller", "canPlaySound": false, "battery": -1})"},
};

TEST(DeviceSummary, Cases) {
  for (const auto& c : summary_cases) {
    json summary = device_summary(parse_json(c.content), family_of(parse_json(members), "1"));
    // Comparing texts rather than parsed values also checks the order of the members and tells
    // battery 1 from 1.0.
    EXPECT_EQ(to_json_text(summary), c.summary) << c.name;
  }
}

// The text "8123" and the number 8123 must come out alike, while 0 and an empty text give the same
// empty result as a missing dsid.
TEST(AccountDsid, Cases) {
  struct {
    const char* name;
    const char* account;
    const char* dsid;
  } cases[] = {
      {"text", R"({"dsInfo": {"dsid": "8123"}})", "8123"},
      {"number", R"({"dsInfo": {"dsid": 8123}})", "8123"},
      {"no dsInfo", R"({"webservices": {}})", ""},
      {"dsInfo null", R"({"dsInfo": null})", ""},
      {"dsInfo empty", R"({"dsInfo": {}})", ""},
      {"dsid empty", R"({"dsInfo": {"dsid": ""}})", ""},
      {"dsid 0", R"({"dsInfo": {"dsid": 0}})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(account_dsid(parse_json(c.account)), c.dsid) << c.name;
}

}  // namespace
