// `list` and `play` end to end: the sandbox binary against the local iCloud
// simulator, with the password in the test keyring.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "files.h"
#include "support.h"

namespace {

// Anna (dsid 100) shares a family with Jörg (200) and Lea (300). Her iPhone
// is online; her AirPods are out of range; Jörg's Mac has no battery level and
// a number as owner dsid; Lea's watch has a null battery level and no sound.
json family_state(json faults = json::array()) {
  simulated_account anna{"anna@example.com", "Anna pw 1"};
  anna.more = parse_json(R"({"dsid": "100", "devices": [
     {"id": "own1", "name": "Anna’s iPhone", "deviceDisplayName": "iPhone 15",
      "deviceClass": "iPhone", "batteryLevel": 1, "deviceStatus": "200",
      "features": {"SND": true, "LCK": true}, "fmlyShare": false, "prsId": "100"},
     {"id": "own2", "name": "AirPods", "deviceDisplayName": "AirPods Pro",
      "deviceClass": "Accessory", "batteryLevel": 1.0, "deviceStatus": "201",
      "features": {"SND": true}},
     {"id": "famMac0123456789abcdef0123456789abcdef0123456789abcdef",
      "name": "Jörgs MacBook", "deviceDisplayName": "MacBook Air 13\"", "deviceClass": "Mac",
      "deviceStatus": "200", "features": {"SND": true}, "fmlyShare": true, "ownerDsid": 200},
     {"id": "famWatch", "name": "Leas Watch", "deviceDisplayName": "Apple Watch",
      "deviceClass": "Watch", "batteryLevel": null, "deviceStatus": "200",
      "fmlyShare": true, "dsid": "300"}],
   "user_info": {"membersInfo": {"100": {"fullName": "Anna Berg"},
                                 "200": {"fullName": "Jörg Müller"},
                                 "300": {"firstName": "Lea", "lastName": "Berg"}}}})");
  simulated_account empty{"leer@example.com", "pw"};
  empty.more = {{"devices", json::array()}};
  simulated_account code{"code@example.com", "pw", "two_factor"};
  code.more = parse_json(
      R"({"devices": [{"id": "c1", "deviceStatus": "200", "features": {"SND": true}}]})");
  simulated_account odd{"ohne-id@example.com", "pw"};
  odd.more = parse_json(R"({"devices": [
     null, {"name": "ohne id", "deviceStatus": "200"}, {"id": 7}, [],
     {"id": "x1", "deviceStatus": "200", "features": {"SND": true}}]})");
  return simulator_state{.accounts = {anna, empty, code, odd}, .faults = std::move(faults)};
}

const std::string family_list =
    R"([{"id": "own1", "name": "Anna’s iPhone", "model": "iPhone 15", "deviceClass": "iPhone", )"
    R"("owner": "Ich", "canPlaySound": true, "battery": 1}, )"
    R"({"id": "own2", "name": "AirPods", "model": "AirPods Pro", "deviceClass": "Accessory", )"
    R"("owner": "Ich", "canPlaySound": true, "battery": 1.0}, )"
    R"({"id": "famMac0123456789abcdef0123456789abcdef0123456789abcdef", "name": "Jörgs MacBook", )"
    R"("model": "MacBook Air 13\"", "deviceClass": "Mac", "owner": "Jörg Müller", )"
    R"("canPlaySound": true, "battery": -1}, )"
    R"({"id": "famWatch", "name": "Leas Watch", "model": "Apple Watch", "deviceClass": "Watch", )"
    R"("owner": "Lea Berg", "canPlaySound": false, "battery": null}])";

const char* const device_list_paths[] = {"/fmipservice/client/web/initClient",
                                         "/fmipservice/client/web/refreshClient"};

std::string cache_file(const temp_dir& home) {
  return home / ".pingolo/devices_cache.json";
}

// The log events after the first `from` ones.
std::vector<json> events_since(const simulator& sim, size_t from) {
  auto log = sim.log();
  return {log.begin() + static_cast<long>(std::min(from, log.size())), log.end()};
}

TEST(ListCommand, FamilyListPrintedAndCached) {
  NEED_KEYRING();
  simulator sim(family_state());
  temp_dir home;
  save_account(home.path(), "anna@example.com", "Anna pw 1");

  auto r = run_sandbox({"list"}, home.path(), sim);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, family_list + "\n");
  EXPECT_EQ(read_file(cache_file(home)), family_list);
}

TEST(ListCommand, AccountWithoutDevices) {
  NEED_KEYRING();
  simulator sim(family_state());
  temp_dir home;
  save_account(home.path(), "leer@example.com", "pw");
  write_file_atomically(cache_file(home), family_list);

  auto r = run_sandbox({"list"}, home.path(), sim);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");
  EXPECT_EQ(read_file(cache_file(home)), "[]");
}

// One device's bad field costs that field, never the others' listing: bytes
// that are no UTF-8 and a lone surrogate escape in a name read as U+FFFD, a
// battery level beyond any double reads as null.
TEST(ListCommand, OneBadFieldKeepsEveryDevice) {
  NEED_KEYRING();
  auto device = [](const std::string& id, const std::string& name, const std::string& battery) {
    return R"({"id": ")" + id + R"(", "name": ")" + name +
           R"(", "deviceDisplayName": "iPhone", "deviceClass": "iPhone", "batteryLevel": )" +
           battery + R"(, "deviceStatus": "200", "features": {"SND": true}})";
  };
  std::string answer = R"({"statusCode": "200", "content": [)" + device("ok", "Gut", "0.5") + ", " +
                       device("bytes", "Kaputt \xff\xfe!", "0.25") + ", " +
                       device("half", "Halb \\ud800!", "1") + ", " +
                       device("full", "Voll", "1e999") + "]}";
  std::string hex;
  for (unsigned char c : answer) {
    const char* digits = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  simulator sim(family_state(json::array(
      {{{"path", "/fmipservice/client/web/initClient"}, {"status", 200}, {"body_hex", hex}}})));
  temp_dir home;
  save_account(home.path(), "anna@example.com", "Anna pw 1");

  auto r = run_sandbox({"list"}, home.path(), sim);
  EXPECT_EQ(r.status, 0) << r.err;
  auto summary = [](const std::string& id, const std::string& name, const std::string& battery) {
    return R"({"id": ")" + id + R"(", "name": ")" + name +
           R"(", "model": "iPhone", "deviceClass": "iPhone", "owner": "Ich", )"
           R"("canPlaySound": true, "battery": )" +
           battery + "}";
  };
  EXPECT_EQ(r.out, "[" + summary("ok", "Gut", "0.5") + ", " +
                       summary("bytes", "Kaputt \uFFFD\uFFFD!", "0.25") + ", " +
                       summary("half", "Halb \uFFFD!", "1") + ", " +
                       summary("full", "Voll", "null") + "]\n");
}

// A family as large as an answer can make it (a hostile one): every device
// gets its owner's name, with one member and with 10,000 of long dsids alike
// but for their ends. What it costs is measured by bench/family_owners.
TEST(ListCommand, LargeFamilyNamesEveryOwner) {
  NEED_KEYRING();
  const int devices = 100000;
  // Long dsids alike but for their ends, as a hostile answer may send them:
  // every comparison of two of them reads them almost whole.
  const std::string prefix(56, '7');
  auto dsid = [&prefix](int n) {
    std::string digits = std::to_string(n);
    return prefix + std::string(8 - digits.size(), '0') + digits;
  };
  struct listed {
    run_result run;
    std::string expected;
  };
  auto list_with = [&](int members) {
    simulated_account anna{"anna@example.com", "Anna pw 1"};
    anna.more = {
        {"dsid", dsid(99999999)}, {"devices", json::array()}, {"user_info", json::object()}};
    json& info = anna.more["user_info"]["membersInfo"] = json::object();
    for (int m = 0; m < members; ++m) info[dsid(m)] = {{"fullName", "M" + std::to_string(m)}};
    std::string expected = "[";
    for (int i = 0; i < devices; ++i) {
      // The owners last in the members' order come first.
      int m = members - 1 - i % members;
      std::string id = "d" + std::to_string(i);
      anna.more["devices"].push_back({{"id", id}, {"fmlyShare", true}, {"ownerDsid", dsid(m)}});
      expected += std::string(i ? ", " : "") + R"({"id": ")" + id +
                  R"(", "name": "", "model": "", "deviceClass": "", "owner": "M)" +
                  std::to_string(m) + R"(", "canPlaySound": false, "battery": -1})";
    }
    expected += "]\n";
    simulator sim(simulator_state{.accounts = {anna}});
    temp_dir home;
    save_account(home.path(), "anna@example.com", "Anna pw 1");
    return listed{run_sandbox({"list"}, home.path(), sim), expected};
  };
  listed one = list_with(1);
  listed many = list_with(10000);
  for (const listed* l : {&one, &many}) {
    EXPECT_EQ(l->run.status, 0) << l->run.err;
    EXPECT_EQ(l->run.err, "");
    EXPECT_TRUE(l->run.out == l->expected) << l->run.out.substr(0, 200);
  }
}

// Every answer without a list leaves the cache as it was.
TEST(ListCommand, ErrorObjects) {
  NEED_KEYRING();
  const json device_list_times_out =
      json::array({{{"path", device_list_paths[0]}, {"delay_ms", 3000}},
                   {{"path", device_list_paths[1]}, {"delay_ms", 3000}}});
  const json device_list_fails = json::array(
      {{{"path", device_list_paths[0]}, {"status", 500}, {"body", R"({"statusCode": "500"})"}},
       {{"path", device_list_paths[1]}, {"status", 500}, {"body", R"({"statusCode": "500"})"}}});
  struct {
    const char* name;
    const char* apple_id;  // "": no Apple ID saved
    const char* password;  // nullptr: none in the keychain
    json faults;
    std::string out;
    const char* deadline_ms = nullptr;  // the command's, when not the default
  } cases[] = {
      {"no Apple ID", "", nullptr, json::array(), R"({"error": "no_apple_id"})"},
      {"no password", "ohne-passwort@example.com", nullptr, json::array(),
       R"({"error": "no_password"})"},
      {"wrong password", "anna@example.com", "falsch", json::array(),
       R"({"error": "Falsches Passwort oder unbekannte Apple-ID"})"},
      {"code still needed", "code@example.com", "pw", json::array(), R"({"error": "needs_auth"})"},
      // Before a session exists the error object is written in ASCII only.
      {"sign-in times out", "anna@example.com", "Anna pw 1",
       json::array({{{"path", "/appleauth/auth/signin/init"}, {"delay_ms", 3000}}}),
       R"({"error": "Zeit\u00fcberschreitung bei der Anmeldung"})"},
      {"device list times out", "anna@example.com", "Anna pw 1", device_list_times_out,
       R"({"error": "Zeitüberschreitung beim Abruf der Geräte"})"},
      {"device list fails", "anna@example.com", "Anna pw 1", device_list_fails,
       R"x({"error": "Unerwartete Antwort von iCloud (HTTP 500)"})x"},
      {"device list nested far too deep", "anna@example.com", "Anna pw 1",
       json::array({{{"path", device_list_paths[0]},
                     {"status", 200},
                     {"body", R"({"content": [{"id": "x", "name": )" + std::string(100000, '[') +
                                  std::string(100000, ']') + "}]}"}}}),
       R"x({"error": "Unerwartete Antwort von iCloud (kein JSON)"})x"},
      // Each answer comes within the request timeout; together they take
      // longer than the command may.
      {"every answer slow: the command's deadline passes", "anna@example.com", "Anna pw 1",
       json::array({{{"path", "/appleauth/auth/signin/init"}, {"delay_ms", 800}},
                    {{"path", "/appleauth/auth/signin/complete"}, {"delay_ms", 800}},
                    {{"path", "/setup/ws/1/accountLogin"}, {"delay_ms", 800}}}),
       R"({"error": "Zeit\u00fcberschreitung bei der Anmeldung"})", "2000"},
  };
  simulator plain(family_state());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<simulator> faulty;
    if (!c.faults.empty()) faulty.emplace(family_state(c.faults));
    const simulator& sim = faulty ? *faulty : plain;
    temp_dir home;
    make_private_directories(home / ".pingolo/session");
    if (c.password)
      save_account(home.path(), c.apple_id, c.password);
    else if (*c.apple_id)
      write_file_atomically(home / ".pingolo/apple_id", c.apple_id);
    write_file_atomically(cache_file(home), family_list);

    run_options options;
    options.env.emplace_back("PINGOLO_SANDBOX_TIMEOUT_MS", "1000");
    if (c.deadline_ms) options.env.emplace_back("PINGOLO_SANDBOX_DEADLINE_MS", c.deadline_ms);
    auto r = run_sandbox({"list"}, home.path(), sim, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out + "\n");
    EXPECT_EQ(read_file(cache_file(home)), family_list);
  }
}

TEST(ListCommand, CacheThatCannotBeWritten) {
  NEED_KEYRING();
  simulator sim(family_state());
  temp_dir home;
  save_account(home.path(), "anna@example.com", "Anna pw 1");
  // A folder where the cache belongs can't be replaced by a file.
  std::filesystem::create_directory(cache_file(home));

  auto r = run_sandbox({"list"}, home.path(), sim);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, family_list + "\n");
  EXPECT_TRUE(std::filesystem::is_directory(cache_file(home)));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(home / ".pingolo"))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"apple_id", "devices_cache.json", "session"}));
}

// A cache its owner made read-only is kept, and the list still printed.
TEST(ListCommand, ReadOnlyCacheIsKept) {
  NEED_KEYRING();
  simulator sim(family_state());
  temp_dir home;
  save_account(home.path(), "anna@example.com", "Anna pw 1");
  write_file_atomically(cache_file(home), "[]");
  ASSERT_EQ(chmod(cache_file(home).c_str(), 0444), 0);

  run_options options;
  options.honour_file_modes = true;
  auto r = run_sandbox({"list"}, home.path(), sim, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, family_list + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(cache_file(home)), "[]");
  struct stat st;
  ASSERT_EQ(stat(cache_file(home).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
}

TEST(PlayCommand, Cases) {
  NEED_KEYRING();
  const std::string family_mac = "famMac0123456789abcdef0123456789abcdef0123456789abcdef";
  struct {
    const char* name;
    const char* apple_id;  // "": no Apple ID saved
    std::string device_id;
    std::string out;
    std::string played;  // the device of the one playSound request; "": none sent
  } cases[] = {
      {"own online device", "anna@example.com", "own1", "ok", "own1"},
      {"family member's device", "anna@example.com", family_mac, "ok", family_mac},
      {"id in other letter case", "anna@example.com", "OWN1", "error:Gerät nicht gefunden", ""},
      {"unknown id", "anna@example.com", "own", "error:Gerät nicht gefunden", ""},
      {"offline device", "anna@example.com", "own2",
       "error:Gerät nicht erreichbar (offline oder Sound deaktiviert)", ""},
      {"device without sound", "anna@example.com", "famWatch",
       "error:Gerät nicht erreichbar (offline oder Sound deaktiviert)", ""},
      {"odd records before the match", "ohne-id@example.com", "x1", "ok", "x1"},
      {"code still needed", "code@example.com", "c1", "error:needs_auth", ""},
      {"no Apple ID", "", "own1", "error:no_apple_id", ""},
  };
  simulator sim(family_state());
  json accounts = family_state()["accounts"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir home;
    for (const auto& a : accounts)
      if (a["apple_id"] == c.apple_id) save_account(home.path(), c.apple_id, a["password"]);
    size_t before = sim.requests("/fmipservice/client/web/playSound").size();

    auto r = run_sandbox({"play", c.device_id}, home.path(), sim);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out + "\n");
    auto sent = sim.requests("/fmipservice/client/web/playSound");
    sent.erase(sent.begin(), sent.begin() + static_cast<long>(before));
    if (c.played.empty()) {
      EXPECT_TRUE(sent.empty()) << to_json_text(sent);
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << to_json_text(sent);
    const json& body = sent[0]["body"];
    EXPECT_EQ(body.value("device", json()), c.played) << to_json_text(body);
    EXPECT_EQ(body.value("clientContext", json::object()).value("fmly", json()), true)
        << to_json_text(body);
  }
}

// With a saved, verified session `list` asks Find My once and `play` twice,
// straight away over the one connection to Find My; `check` asks the
// service (validate) once.
TEST(FindMyRequests, SavedSessionGoesStraightToFindMy) {
  NEED_KEYRING();
  simulator sim(family_state());
  temp_dir home;
  save_account(home.path(), "anna@example.com", "Anna pw 1");
  ASSERT_EQ(run_sandbox({"list"}, home.path(), sim).out, family_list + "\n");

  struct {
    std::vector<std::string> args;
    std::vector<std::string> paths;
  } cases[] = {
      {{"list"}, {"/fmipservice/client/web/initClient"}},
      {{"play", "own1"},
       {"/fmipservice/client/web/initClient", "/fmipservice/client/web/playSound"}},
      {{"check"}, {"/setup/ws/1/validate"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    size_t from = sim.log().size();
    auto r = run_sandbox(c.args, home.path(), sim);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> paths;
    std::set<int> request_connections;
    int connections = 0;
    for (const auto& e : events_since(sim, from)) {
      if (e["event"] == "connect") ++connections;
      if (e["event"] != "request") continue;
      paths.push_back(e["path"]);
      request_connections.insert(e["conn"].get<int>());
    }
    EXPECT_EQ(paths, c.paths);
    // The reachability probe connects and sends nothing; the requests share
    // one connection.
    EXPECT_EQ(request_connections.size(), 1u);
    EXPECT_EQ(connections, 2);
  }
}

size_t password_sign_ins(const simulator& sim) {
  return sim.requests("/appleauth/auth/signin/init").size();
}

size_t code_deliveries(const simulator& sim) {
  size_t n = 0;
  for (const auto& r : sim.requests("/appleauth/auth/verify/trusteddevice/securitycode"))
    if (r["method"] == "PUT") ++n;
  return n;
}

// An account that waits for a code: no command but auth_interactive asks for
// one, and the saved session answers without a new password sign-in.
TEST(FindMyRequests, PendingAccountGetsNoCodesAndNoSignInStorm) {
  NEED_KEYRING();
  simulator sim(family_state());
  temp_dir home;
  save_account(home.path(), "code@example.com", "pw");
  struct {
    std::vector<std::string> args;
    std::string out;
  } commands[] = {
      {{"check"}, "needs_auth\n"},
      {{"list"}, "{\"error\": \"needs_auth\"}\n"},
      {{"play", "c1"}, "error:needs_auth\n"},
  };
  for (int round = 0; round < 5; ++round)
    for (const auto& c : commands) {
      SCOPED_TRACE(c.args[0] + " #" + std::to_string(round));
      auto r = run_sandbox(c.args, home.path(), sim);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
    }
  EXPECT_EQ(code_deliveries(sim), 0u);
  EXPECT_EQ(password_sign_ins(sim), 1u);
}

// The members marked slow in the saved session of `home` (one account), by
// key; `age_seconds` moves every mark that far back first.
std::vector<std::string> slow_members(const temp_dir& home, long long age_seconds = 0) {
  std::vector<std::string> keys;
  for (const auto& entry : std::filesystem::directory_iterator(home / ".pingolo/session")) {
    if (entry.path().extension() != ".json") continue;
    json file = parse_json(read_file(entry.path().string()).value_or(""));
    std::string text = file["slow_members"].get<std::string>();
    if (text.empty()) continue;
    json marks = parse_json(text);
    for (auto& [key, when] : marks.items()) {
      keys.push_back(key);
      when = when.get<long long>() - age_seconds;
    }
    if (age_seconds == 0) continue;
    file["slow_members"] = marks.dump();
    write_file_atomically(entry.path().string(), file.dump());
  }
  return keys;
}

// Sets the time of every member marked slow in the saved session of `home`.
void set_slow_marks(const temp_dir& home, long long when) {
  for (const auto& entry : std::filesystem::directory_iterator(home / ".pingolo/session")) {
    if (entry.path().extension() != ".json") continue;
    json file = parse_json(read_file(entry.path().string()).value_or(""));
    json marks = parse_json(file["slow_members"].get<std::string>());
    for (auto& [key, mark] : marks.items()) mark = when;
    file["slow_members"] = marks.dump();
    write_file_atomically(entry.path().string(), file.dump());
  }
}

// Family members still loading (Jörg is 200, Lea 300): `list` polls while
// someone is loading, so a member who needs several refreshes is listed; a
// member still loading when the whole bound ran out is marked slow, and
// later runs send one refresh while only marked members load (and list what
// comes). The mark goes when the member has loaded, and after a day. `play`
// stops as soon as the wanted device is listed. Counts are of each run's
// requests in the simulator's log.
TEST(FindMyRequests, FamilyMembersStillLoading) {
  NEED_KEYRING();
  const std::string without_lea =
      family_list.substr(0, family_list.find(", {\"id\": \"famWatch\"")) + "]";
  struct run_step {
    std::vector<std::string> args;
    std::string out;
    size_t refreshes;                 // refreshClient (initClient: one per run)
    std::vector<std::string> marked;  // members marked slow afterwards
    long long age_marks_first = 0;    // seconds the marks are moved back before the run
    std::optional<long long> marks_at = std::nullopt;  // or every mark set to this time
  };
  struct loading_case {
    const char* name;
    json member_rounds;  // answers a member stays loading, per web session
    std::vector<run_step> runs;
  } cases[] = {
      {"J\u00F6rg loads on the third answer",
       {{"200", 2}},
       {{{"list"}, family_list + "\n", 2, {}},
        {{"play", "famMac0123456789abcdef0123456789abcdef0123456789abcdef"}, "ok\n", 0, {}}}},
      {"Lea never loads",
       {{"300", 1000}},
       {{{"list"}, without_lea + "\n", 5, {"300"}},
        {{"list"}, without_lea + "\n", 1, {"300"}},
        {{"play", "famWatch"}, "error:Ger\u00E4t nicht gefunden\n", 1, {"300"}}}},
      {"J\u00F6rg loads on the third answer, Lea never",
       {{"200", 2}, {"300", 1000}},
       {{{"list"}, without_lea + "\n", 5, {"300"}}, {{"list"}, without_lea + "\n", 1, {"300"}}}},
      {"a mark older than a day is waited for again",
       {{"300", 1000}},
       {{{"list"}, without_lea + "\n", 5, {"300"}},
        {{"list"}, without_lea + "\n", 5, {"300"}, 24 * 60 * 60},
        {{"list"}, without_lea + "\n", 1, {"300"}}}},
      {"a mark at the earliest time a file can hold is waited for again",
       {{"300", 1000}},
       {{{"list"}, without_lea + "\n", 5, {"300"}},
        {{"list"}, without_lea + "\n", 5, {"300"}, 0, std::numeric_limits<long long>::min()}}},
      {"a marked member who has loaded is listed and unmarked",
       {{"300", 8}},
       {{{"list"}, without_lea + "\n", 5, {"300"}},
        {{"list"}, without_lea + "\n", 1, {"300"}},
        {{"list"}, family_list + "\n", 0, {}}}},
      // The service starts each family fetch anew at initClient: Lea loads
      // through the whole first bound, then at the first refresh of each fetch.
      {"Lea slow once, loaded at the next refresh",
       {{"300", {6, 1}}},
       {{{"list"}, without_lea + "\n", 5, {"300"}},
        {{"list"}, family_list + "\n", 1, {}},
        {{"list"}, family_list + "\n", 1, {}}}},
      // Lea's watch is found (it has no sound), not "nicht gefunden".
      {"play of a device of a member slow once",
       {{"300", {6, 1}}},
       {{{"list"}, without_lea + "\n", 5, {"300"}},
        {{"play", "famWatch"},
         "error:Ger\u00E4t nicht erreichbar (offline oder Sound deaktiviert)\n",
         1,
         {}}}},
      {"play of a listed device does not wait",
       {{"300", 1000}},
       // The one refresh is that of an iPhone not yet refreshed ("203").
       {{{"play", "own1"}, "ok\n", 1, {}}, {{"list"}, without_lea + "\n", 5, {"300"}}}},
  };
  for (const auto& c : cases) {
    json state = family_state();
    state["accounts"][0]["member_loading_rounds"] = c.member_rounds;
    simulator sim(state);
    temp_dir home;
    save_account(home.path(), "anna@example.com", "Anna pw 1");
    for (size_t i = 0; i < c.runs.size(); ++i) {
      const run_step& step = c.runs[i];
      SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(i + 1));
      if (step.age_marks_first) slow_members(home, step.age_marks_first);
      if (step.marks_at) set_slow_marks(home, *step.marks_at);
      size_t init = sim.requests(device_list_paths[0]).size();
      size_t refreshes = sim.requests(device_list_paths[1]).size();
      auto r = run_sandbox(step.args, home.path(), sim);
      EXPECT_EQ(r.out, step.out);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(sim.requests(device_list_paths[0]).size() - init, 1u);
      EXPECT_EQ(sim.requests(device_list_paths[1]).size() - refreshes, step.refreshes);
      EXPECT_EQ(slow_members(home), step.marked);
    }
  }
}

// Find My drops the saved session (450) and accountLogin is refused: `list`
// signs in once with the password and still answers, with no code asked for.
TEST(FindMyRequests, DroppedSessionIsMendedOnTheSameRun) {
  NEED_KEYRING();
  // `after`: the first `list`, which signs in, passes untouched.
  simulator sim(family_state(json::array(
      {{{"path", "/fmipservice/client/web/initClient"},
        {"status", 450},
        {"after", 1},
        {"times", 1}},
       {{"path", "/setup/ws/1/accountLogin"}, {"status", 421}, {"after", 1}, {"times", 1}}})));
  temp_dir home;
  save_account(home.path(), "anna@example.com", "Anna pw 1");
  ASSERT_EQ(run_sandbox({"list"}, home.path(), sim).out, family_list + "\n");
  auto r = run_sandbox({"list"}, home.path(), sim);
  EXPECT_EQ(r.out, family_list + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(password_sign_ins(sim), 2u);
  EXPECT_EQ(code_deliveries(sim), 0u);
}

}  // namespace

namespace {

// The password is read before anything goes out: absent in any way (no
// item, an empty one, no keychain to ask), `check`, `list` and `play` give
// the no-password answer without a connection, also over a saved, verified
// session (removing the item signs the user out). With the password back,
// that session serves again without a new sign-in.
TEST(FindMyRequests, NoPasswordMeansNoTraffic) {
  NEED_KEYRING();
  // Anna's account under an Apple ID of this test alone, whose keychain item
  // it removes.
  const char anna[] = "anna-signed-out@example.com";
  const char annas_password[] = "Anna pw 1";
  json state = family_state();
  state["accounts"][0]["apple_id"] = anna;
  struct password_case {
    const char* name;
    std::optional<std::string> stored;  // the item's password; absent: no item
    bool keychain_unavailable;          // no session bus, so no Secret Service
  } cases[] = {
      {"no keychain item", std::nullopt, false},
      {"empty keychain item", "", false},
      {"keychain unavailable", annas_password, true},
  };
  struct {
    std::vector<std::string> args;
    std::string out;
  } commands[] = {
      {{"check"}, "needs_auth\n"},
      {{"list"}, "{\"error\": \"no_password\"}\n"},
      {{"play", "own1"}, "error:no_password\n"},
  };
  for (const auto& c : cases)
    for (bool saved_session : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (saved_session ? ", saved session" : ", nothing saved"));
      simulator sim(state);
      temp_dir home;
      save_account(home.path(), anna, annas_password);
      if (saved_session) {
        ASSERT_EQ(run_sandbox({"list"}, home.path(), sim).out, family_list + "\n");
      }
      if (c.stored)
        save_account(home.path(), anna, *c.stored);
      else
        run_program({"secret-tool", "clear", "service", "Pingolo", "account", anna});
      int connections = sim.connections();
      for (const auto& command : commands) {
        run_options options;
        if (c.keychain_unavailable) options.unset_env = {"DBUS_SESSION_BUS_ADDRESS"};
        auto r = run_sandbox(command.args, home.path(), sim, options);
        EXPECT_EQ(r.out, command.out) << command.args[0];
        // A keychain that can't be asked says why, in one line.
        if (c.keychain_unavailable)
          EXPECT_TRUE(r.err.starts_with("pingolo: Passwort konnte nicht gelesen werden: ") &&
                      r.err.find('\n') == r.err.size() - 1)
              << command.args[0] << ": " << r.err;
        else
          EXPECT_EQ(r.err, "") << command.args[0];
        EXPECT_EQ(r.status, 0) << command.args[0];
      }
      EXPECT_EQ(sim.connections(), connections) << "traffic without a password";
      if (!saved_session) continue;
      save_account(home.path(), anna, annas_password);
      EXPECT_EQ(run_sandbox({"list"}, home.path(), sim).out, family_list + "\n");
      EXPECT_EQ(password_sign_ins(sim), 1u) << "signed in again instead of resuming";
    }
  run_program({"secret-tool", "clear", "service", "Pingolo", "account", anna});
}

}  // namespace

namespace {

// Find My refuses the saved session and the sign-in that would mend it
// fails: the error object is written in ASCII only, as before a session
// exists ("Zeitüberschreitung" from a fresh home too).
TEST(FindMyRequests, FailedMendIsReportedInAsciiOnly) {
  NEED_KEYRING();
  simulator sim(family_state(
      json::array({{{"path", "/fmipservice/client/web/initClient"}, {"status", 450}, {"after", 1}},
                   {{"path", "/setup/ws/1/accountLogin"}, {"status", 421}, {"after", 1}},
                   {{"path", "/appleauth/auth/signin/init"}, {"delay_ms", 3000}, {"after", 1}}})));
  temp_dir home, fresh;
  save_account(home.path(), "anna@example.com", "Anna pw 1");
  ASSERT_EQ(run_sandbox({"list"}, home.path(), sim).out, family_list + "\n");
  save_account(fresh.path(), "anna@example.com", "Anna pw 1");
  const std::string timed_out = "{\"error\": \"Zeit\\u00fcberschreitung bei der Anmeldung\"}\n";
  run_options options;
  options.env = {{"PINGOLO_SANDBOX_TIMEOUT_MS", "1000"}};
  for (const auto* h : {&home, &fresh}) {
    auto r = run_sandbox({"list"}, h->path(), sim, options);
    EXPECT_EQ(r.out, timed_out) << (h == &home ? "saved session" : "fresh home");
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
