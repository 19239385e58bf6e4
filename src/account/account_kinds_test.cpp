// Every kind of account against the simulator, end to end: the answer of
// each command in a series of runs, and the requests that must not happen —
// code requests, repeated sign-ins, requests to the wrong host, polls that
// never end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "files.h"
#include "icloud/session_store.h"
#include "support.h"

namespace {

const char anna[] = "anna@example.com";
const char annas_password[] = "Anna pw 1";

const std::string own_list =
    R"([{"id": "d1", "name": "iPhone", "model": "iPhone 15", "deviceClass": "iPhone", )"
    R"("owner": "Ich", "canPlaySound": true, "battery": 0.5}])";
const std::string locked_text =
    "Apple-ID aus Sicherheitsgr\u00FCnden gesperrt; bitte unter iforgot.apple.com entsperren und "
    "danach erneut anmelden";
// The same in `list`'s answer, written ASCII only.
const std::string locked_list =
    R"({"error": "Apple-ID aus Sicherheitsgr\u00fcnden gesperrt; bitte unter iforgot.apple.com )"
    R"(entsperren und danach erneut anmelden"})"
    "\n";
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
  size_t identity = 0;          // to the identity service
  size_t code_requests = 0;     // asking for, or checking, a code (any method)
  size_t refreshes = 0;         // refreshClient
  size_t main_setup = 0;        // setup requests to the international host
  size_t main_setup_moved = 0;  // … answered 302 (another domain)
  size_t cn_setup = 0;          // setup requests to the China host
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
  json refused_for_now = json::array({{{"path", "/appleauth/auth/signin/init"},
                                       {"status", 503},
                                       {"body", R"({"serviceErrors":[{"code":"-20209"}]})"}}});
  // About 200 KB of cookies with each answer of the setup service: after
  // three runs more than a session file may hold.
  json cookie_flood = json::array({{{"path", "/setup/ws/1/validate"}, {"set_cookies", 50}},
                                   {{"path", "/setup/ws/1/accountLogin"}, {"set_cookies", 50}}});
  // Ten key names of 70,000 characters: the answer names the first eight,
  // 64 characters of each.
  json long_key_names = json::array();
  std::string long_keys_text;
  for (int i = 0; i < 10; ++i) {
    std::string name = "Key " + std::to_string(i) + " " + std::string(70000, 'x');
    long_key_names.push_back(name);
    if (i < 8) long_keys_text += (i ? ", " : "") + name.substr(0, 64);
  }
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
      // Each sign-in against a locked account draws another security mail and
      // can keep the lock in place: one is all until the person signs in.
      {"locked at the first sign-in step",
       kind_state({{"lock", "init"}}),
       annas_password,
       {{{"check"}, "needs_auth\n"},
        {{"list"}, locked_list},
        {{"play", "d1"}, "error:" + locked_text + "\n"},
        {{"check"}, "needs_auth\n"},
        {{"list"}, locked_list}},
       1,
       false},
      {"locked at the password proof",
       kind_state({{"verification", "two_factor"}, {"lock", "complete"}}),
       annas_password,
       {{{"list"}, locked_list},
        {{"check"}, "needs_auth\n"},
        {{"play", "d1"}, "error:" + locked_text + "\n"},
        {{"check"}, "needs_auth\n"}},
       1,
       false},
      {"a cookie flood",
       kind_state(json::object(), cookie_flood),
       annas_password,
       {{{"check"}, "ok\n"}, {{"check"}, "ok\n"}, {{"check"}, "ok\n"}, {{"check"}, "ok\n"}},
       1,
       false},
      {"security keys with long names",
       kind_state({{"verification", "two_factor"},
                   {"second_factor", "security_key"},
                   {"key_names", long_key_names}}),
       annas_password,
       {{{"check"}, "needs_auth\n"},
        {{"play", "d1"},
         "error:Diese Apple-ID verlangt einen Sicherheitsschl\u00FCssel (" + long_keys_text +
             "); Pingolo kann sich damit nicht anmelden\n"},
        {{"check"}, "needs_auth\n"}},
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

std::string saved_session_path(const temp_dir& home) {
  return session_file(home / ".pingolo/session", anna);
}

// Where the account lives follows what the service says, both ways, and a
// move is kept only once the other host has served the account: one answer
// naming the wrong domain, or an account that moved out of China, never
// leaves later runs at a host that does not serve it. Each simulator plays
// the service for a while (the account moves between them); the second run
// on each goes straight to the right host and signs in no more.
TEST(AccountKinds, RegionFollowsTheServiceBothWays) {
  NEED_KEYRING();
  json china_once = json::array({{{"path", "/setup/ws/1/accountLogin"},
                                  {"status", 302},
                                  {"body", R"({"domainToUse": "iCloud.com.cn"})"},
                                  {"times", 1}}});
  struct region_case {
    const char* name;
    std::vector<json> states;
    std::string region;  // saved in the end
  } cases[] = {
      {"one answer names China", {kind_state(json::object(), china_once)}, ""},
      {"moved out of China", {kind_state({{"region", "CN"}}), kind_state(json::object())}, ""},
      {"moved into China", {kind_state(json::object()), kind_state({{"region", "CN"}})}, "cn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir home;
    save_account(home.path(), anna, annas_password);
    for (size_t phase = 0; phase < c.states.size(); ++phase) {
      SCOPED_TRACE("simulator " + std::to_string(phase + 1));
      simulator sim(c.states[phase]);
      for (int run = 0; run < 2; ++run) {
        size_t mark = sim.requests().size();
        auto r = run_sandbox({"check"}, home.path(), sim);
        EXPECT_EQ(r.out, "ok\n");
        EXPECT_EQ(r.err, "");
        if (run == 0) continue;
        run_log log = requests_of(sim, mark);
        EXPECT_EQ(log.identity, 0u) << "signed in again";
        bool china = c.states[phase].at("accounts")[0].contains("region");
        EXPECT_EQ(china ? log.main_setup : log.cn_setup, 0u) << "asked the other host";
      }
    }
    auto saved = load_session(saved_session_path(home));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->region, c.region);
  }
}

// A session file whose stamps are ahead of the clock (a clock that ran ahead,
// set right since) or can't be read: the session stays usable, and what a
// later run saves is what the next one uses, without a new sign-in. Where
// the service has forgotten the session meanwhile (a new simulator), the run
// after the edit signs in once.
TEST(AccountKinds, StampsAheadOfTheClock) {
  NEED_KEYRING();
  using namespace std::chrono;
  long long now = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  const long long day = 86'400'000'000LL;
  struct stamp_case {
    const char* name;
    std::string stamp;  // put in place of every stamp of the file
    bool forgotten;     // the service no longer knows the saved session
  } cases[] = {
      {"a day ahead", std::to_string(now + day), true},
      {"ten years ahead", std::to_string(now + 3653 * day), true},
      {"unreadable", "1e999", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir home;
    save_account(home.path(), anna, annas_password);
    auto sim = std::make_unique<simulator>(kind_state(json::object()));
    ASSERT_EQ(run_sandbox({"check"}, home.path(), *sim).out, "ok\n");
    std::string path = saved_session_path(home);
    std::string text = read_file(path).value_or("");
    text = std::regex_replace(text, std::regex(R"(([:\[,]\s*)[0-9]{6,})"), "$1\x01");
    for (size_t at = text.find('\x01'); at != std::string::npos; at = text.find('\x01', at))
      text.replace(at, 1, c.stamp);
    write_file_atomically(path, text);
    if (c.forgotten) sim = std::make_unique<simulator>(kind_state(json::object()));
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE("run " + std::to_string(run + 1) + " after the edit");
      size_t mark = sim->requests().size();
      auto r = run_sandbox({"check"}, home.path(), *sim);
      EXPECT_EQ(r.out, "ok\n");
      EXPECT_EQ(requests_of(*sim, mark).identity > 0, c.forgotten && run == 0);
    }
  }
}

// Several runs start together on a session the service no longer takes:
// one signs in with the password, the others wait for it and use what it
// saved (each password sign-in shows up for the user, and many at once draw
// the service's throttling).
TEST(AccountKinds, RunsStartedTogetherAtExpirySignInOnce) {
  NEED_KEYRING();
  json state = kind_state(json::object());
  state["session_seconds"] = 4;
  simulator sim(state);
  temp_dir home;
  save_account(home.path(), anna, annas_password);
  ASSERT_EQ(run_sandbox({"list"}, home.path(), sim).out, family_list + "\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(4300));
  size_t mark = sim.requests().size();
  const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
      {{"check"}, "ok\n"}, {{"list"}, family_list + "\n"}, {{"play", "d1"}, "ok\n"},
      {{"check"}, "ok\n"}, {{"list"}, family_list + "\n"}, {{"play", "d1"}, "ok\n"},
      {{"check"}, "ok\n"}, {{"list"}, family_list + "\n"}, {{"play", "d1"}, "ok\n"},
      {{"check"}, "ok\n"},
  };
  run_options options;
  options.env = {{"HOME", home.path()},
                 {"PINGOLO_SANDBOX_URL", sim.url()},
                 {"PINGOLO_SANDBOX_CN_URL", sim.cn_url()}};
  std::vector<std::unique_ptr<background_program>> started;
  for (const auto& [args, out] : runs) {
    std::vector<std::string> argv = {PINGOLO_SANDBOX_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    started.push_back(std::make_unique<background_program>(argv, options));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(runs[i].first[0] + " (run " + std::to_string(i + 1) + ")");
    EXPECT_TRUE(started[i]->wait(60000));
    auto r = started[i]->finish();
    EXPECT_EQ(r.out, runs[i].second);
    EXPECT_EQ(r.err, "");
  }
  size_t sign_ins = 0;
  auto all = sim.requests();
  for (size_t i = mark; i < all.size(); ++i)
    if (all[i]["path"] == "/appleauth/auth/signin/init") ++sign_ins;
  EXPECT_EQ(sign_ins, 1u);
}

// The lock comes while a session the service no longer takes is mended
// (a password sign-in with the trust token): that one sign-in is all, every
// later run answers from the mark until the person signs in.
TEST(AccountKinds, LockMetWhileMendingEndsTheSignIns) {
  NEED_KEYRING();
  json state = kind_state({{"lock", "init"}, {"lock_after", 1}});
  state["session_seconds"] = 2;
  simulator sim(state);
  temp_dir home;
  save_account(home.path(), anna, annas_password);
  ASSERT_EQ(run_sandbox({"list"}, home.path(), sim).out, family_list + "\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  size_t mark = sim.requests().size();
  const std::vector<run_step> runs = {
      {{"list"}, locked_list},     {{"play", "d1"}, "error:" + locked_text + "\n"},
      {{"check"}, "needs_auth\n"}, {{"list"}, locked_list},
      {{"check"}, "needs_auth\n"}, {{"play", "d1"}, "error:" + locked_text + "\n"},
  };
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(runs[i].args[0] + " (run " + std::to_string(i + 1) + ")");
    auto r = run_sandbox(runs[i].args, home.path(), sim);
    EXPECT_EQ(r.out, runs[i].out);
    EXPECT_EQ(r.err, "");
  }
  size_t sign_ins = 0, refused = 0;
  auto all = sim.requests();
  for (size_t i = mark; i < all.size(); ++i) {
    if (all[i]["path"] != "/appleauth/auth/signin/init") continue;
    ++sign_ins;
    if (all[i]["status"] == 403) ++refused;
  }
  EXPECT_EQ(sign_ins, 1u);
  EXPECT_EQ(refused, 1u);
  EXPECT_EQ(requests_of(sim, mark).code_requests, 0u);
}

// The session folder locked by another process for longer than the command
// has: the command's work is not held up past its deadline, the answer is
// the service's (the sound played) and one line on standard error says that
// the session was not saved.
TEST(AccountKinds, SessionLockedByAnotherProcessAtAShortDeadline) {
  NEED_KEYRING();
  const std::string not_saved =
      "pingolo: Sitzung konnte nicht gespeichert werden: Sitzung ist von einem anderen Aufruf "
      "gesperrt\n";
  struct lock_case {
    const char* name;
    bool expired;  // the service no longer takes the saved session
  } cases[] = {{"saved session alive", false}, {"saved session expired", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json state = kind_state(json::object());
    state["session_seconds"] = 2;
    simulator sim(state);
    temp_dir home;
    save_account(home.path(), anna, annas_password);
    ASSERT_EQ(run_sandbox({"list"}, home.path(), sim).out, family_list + "\n");
    if (c.expired) std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    int folder = open((home / ".pingolo/session").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(flock(folder, LOCK_EX), 0);
    run_options options;
    options.env = {{"PINGOLO_SANDBOX_DEADLINE_MS", "3000"}};
    auto started = std::chrono::steady_clock::now();
    auto r = run_sandbox({"play", "d1"}, home.path(), sim, options);
    auto took = std::chrono::steady_clock::now() - started;
    close(folder);
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_EQ(r.err, not_saved);
    EXPECT_EQ(r.status, 0);
    EXPECT_LT(took, std::chrono::milliseconds(3000));
  }
}

// Key names come from the session file, which may hold anything: the answer
// of `play` stays one line.
TEST(AccountKinds, SavedKeyNamesStayOnOneLine) {
  NEED_KEYRING();
  simulator sim(kind_state(json::object()));
  temp_dir home;
  save_account(home.path(), anna, annas_password);
  make_private_directories(home / ".pingolo/session");
  saved_session marked;
  marked.security_key = true;
  marked.key_names = "Key A\nKey B\u2028C";
  save_session(saved_session_path(home), marked);
  auto r = run_sandbox({"play", "d1"}, home.path(), sim);
  EXPECT_EQ(r.out,
            "error:Diese Apple-ID verlangt einen Sicherheitsschl\u00FCssel (Key A Key B C); "
            "Pingolo kann sich damit nicht anmelden\n");
  EXPECT_EQ(sim.requests().size(), 0u);
}

}  // namespace
