// Every kind of account against the simulator, end to end: the answer of
// each command in a series of runs, and the requests that must not happen —
// code requests, repeated sign-ins, requests to the wrong host, polls that
// never end.
#include <gtest/gtest.h>

#include <map>

#include "support.h"

namespace {

const char anna[] = "anna@example.com";
const char annas_password[] = "Anna pw 1";

const std::string own_list =
    R"([{"id": "d1", "name": "iPhone", "model": "iPhone 15", "deviceClass": "iPhone", )"
    R"("owner": "Ich", "canPlaySound": true, "battery": 0.5}])";
const std::string family_list =
    own_list.substr(0, own_list.size() - 1) +
    R"(, {"id": "fam1", "name": "Leas iPad", "model": "iPad", "deviceClass": "iPad", )"
    R"("owner": "Lea Berg", "canPlaySound": true, "battery": -1}])";

json kind_state(json extra, json faults = json::array()) {
  simulated_account a{anna, annas_password};
  a.more = parse_json(R"({"dsid": "100", "devices": [
     {"id": "d1", "name": "iPhone", "deviceDisplayName": "iPhone 15", "deviceClass": "iPhone",
      "batteryLevel": 0.5, "deviceStatus": "200", "features": {"SND": true}},
     {"id": "fam1", "name": "Leas iPad", "deviceDisplayName": "iPad", "deviceClass": "iPad",
      "deviceStatus": "200", "features": {"SND": true}, "fmlyShare": true, "dsid": "300"}],
   "user_info": {"membersInfo": {"100": {"fullName": "Anna Berg"},
                                 "300": {"fullName": "Lea Berg"}}}})");
  a.more.update(extra);
  return simulator_state{.accounts = {a}, .faults = std::move(faults)};
}

struct run_step {
  std::vector<std::string> args;
  std::string out;
};

// What the requests of one run were.
struct run_log {
  size_t identity = 0;       // to the identity service
  size_t code_requests = 0;  // asking for, or checking, a code (any method)
  size_t refreshes = 0;      // refreshClient
  size_t main_setup = 0;     // setup requests to the international host
  size_t main_setup_moved = 0;  // … answered 302 (another domain)
  size_t cn_setup = 0;       // setup requests to the China host
};

run_log requests_of(const simulator& sim, size_t from) {
  std::map<int, std::string> server;  // connection -> port that took it
  for (const auto& e : sim.log())
    if (e["event"] == "connect") server[e["conn"].get<int>()] = e["server"];
  run_log out;
  auto all = sim.requests();
  for (size_t i = from; i < all.size(); ++i) {
    std::string path = all[i]["path"];
    std::string at = server[all[i]["conn"].get<int>()];
    if (path.rfind("/appleauth/auth", 0) == 0) ++out.identity;
    if (path.rfind("/appleauth/auth/verify", 0) == 0 || path == "/appleauth/auth")
      ++out.code_requests;
    if (path == "/fmipservice/client/web/refreshClient") ++out.refreshes;
    if (path.rfind("/setup/ws/1", 0) == 0) {
      if (at == "cn") {
        ++out.cn_setup;
      } else {
        ++out.main_setup;
        if (all[i]["status"] == 302) ++out.main_setup_moved;
      }
    }
  }
  return out;
}

TEST(AccountKinds, EachCommandAnswersClearlyAndNothingIsRepeated) {
  NEED_KEYRING();
  const std::string key_text =
      "Diese Apple-ID verlangt einen Sicherheitsschl\u00FCssel (YubiKey 5C, Titan); Pingolo kann "
      "sich damit nicht anmelden";
  const std::string managed_text =
      "Diese Apple-ID wird von einer Organisation verwaltet; Pingolo kann sie nicht verwenden";
  const std::string no_findmy_text = "Find My ist f\u00FCr diese Apple-ID nicht verf\u00FCgbar";
  const std::string rejected_text = "Falsches Passwort oder unbekannte Apple-ID";
  const std::string throttled_text =
      "iCloud lehnt Anmeldungen gerade ab; bitte sp\u00E4ter erneut versuchen";
  json refused_for_now = json::array({{{"path", "/appleauth/auth/signin/init"}, {"status", 503},
                                   {"body", R"({"serviceErrors":[{"code":"-20209"}]})"}}});
  struct kind_case {
    const char* name;
    json state;
    std::string stored_password;
    std::vector<run_step> runs;
    size_t runs_signing_in;  // runs that talked to the identity service
    bool china;              // served by the China host
  } cases[] = {
      {"ordinary account",
       kind_state(json::object()),
       annas_password,
       {{{"check"}, "ok\n"}, {{"list"}, family_list + "\n"}, {{"play", "d1"}, "ok\n"}},
       1,
       false},
      {"China mainland",
       kind_state({{"region", "CN"}}),
       annas_password,
       {{{"check"}, "ok\n"},
        {{"list"}, family_list + "\n"},
        {{"play", "fam1"}, "ok\n"},
        {{"check"}, "ok\n"}},
       1,
       true},
      {"security keys",
       kind_state({{"verification", "two_factor"},
                   {"second_factor", "security_key"},
                   {"key_names", {"YubiKey 5C", "Titan"}}}),
       annas_password,
       {{{"check"}, "needs_auth\n"},
        {{"list"},
         R"({"error": "Diese Apple-ID verlangt einen Sicherheitsschl\u00fcssel (YubiKey 5C, )"
         R"(Titan); Pingolo kann sich damit nicht anmelden"})"
         "\n"},
        {{"play", "d1"}, "error:" + key_text + "\n"},
        {{"check"}, "needs_auth\n"}},
       1,
       false},
      {"managed account",
       kind_state({{"federated", true}}),
       annas_password,
       {{{"check"}, "needs_auth\n"},
        {{"list"}, R"({"error": ")" + managed_text + "\"}\n"},
        {{"play", "d1"}, "error:" + managed_text + "\n"}},
       3,
       false},
      {"no Find My entry",
       kind_state({{"findme_status", "absent"}}),
       annas_password,
       {{{"check"}, "ok\n"},
        {{"list"}, R"({"error": ")" + no_findmy_text + "\"}\n"},
        {{"play", "d1"}, "error:" + no_findmy_text + "\n"}},
       1,
       false},
      {"Find My switched off",
       kind_state({{"findme_status", "disabled"}}),
       annas_password,
       {{{"list"}, R"({"error": ")" + no_findmy_text + "\"}\n"},
        {{"play", "d1"}, "error:" + no_findmy_text + "\n"},
        {{"check"}, "ok\n"}},
       1,
       false},
      {"password changed on another device",
       kind_state(json::object()),
       "altes Passwort",
       {{{"check"}, "needs_auth\n"},
        {{"list"}, R"({"error": ")" + rejected_text + "\"}\n"},
        {{"play", "d1"}, "error:" + rejected_text + "\n"},
        {{"check"}, "needs_auth\n"},
        {{"list"}, R"({"error": ")" + rejected_text + "\"}\n"}},
       1,
       false},
      {"sign-ins throttled",
       kind_state(json::object(), refused_for_now),
       annas_password,
       {{{"check"}, "needs_auth\n"},
        {{"list"},
         R"({"error": "iCloud lehnt Anmeldungen gerade ab; bitte sp\u00e4ter erneut versuchen"})"
         "\n"},
        {{"play", "d1"}, "error:" + throttled_text + "\n"}},
       1,
       false},
      {"family member who never shares",
       kind_state({{"family_loading_rounds", 1000}}),
       annas_password,
       {{{"list"}, own_list + "\n"},
        {{"play", "fam1"}, "error:Ger\u00E4t nicht gefunden\n"},
        {{"play", "d1"}, "ok\n"}},
       1,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    simulator sim(c.state);
    temp_dir home;
    save_account(home.path(), anna, c.stored_password);
    size_t runs_signing_in = 0;
    for (size_t i = 0; i < c.runs.size(); ++i) {
      const auto& step = c.runs[i];
      SCOPED_TRACE(step.args[0] + " (run " + std::to_string(i + 1) + ")");
      size_t mark = sim.requests().size();
      auto r = run_sandbox(step.args, home.path(), sim);
      EXPECT_EQ(r.out, step.out);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
      run_log log = requests_of(sim, mark);
      if (log.identity > 0) ++runs_signing_in;
      EXPECT_EQ(log.code_requests, 0u) << "no code is asked for unattended";
      // A member that never loads costs the bound of refreshes on the first
      // run and none after (it is marked slow); a device not refreshed yet
      // ("203") one at most.
      EXPECT_LE(log.refreshes, i == 0 ? 5u : 1u);
      if (c.china) {
        // Only the first run meets the international host, which names the
        // China domain; every later one goes to the China host directly.
        EXPECT_EQ(log.main_setup, i == 0 ? 1u : 0u);
        EXPECT_EQ(log.main_setup_moved, log.main_setup);
      } else {
        EXPECT_EQ(log.cn_setup, 0u);
      }
    }
    EXPECT_EQ(runs_signing_in, c.runs_signing_in);
    if (c.china) {
      EXPECT_GT(requests_of(sim, 0).cn_setup, 0u);
    }
  }
}

}  // namespace
