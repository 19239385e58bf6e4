// The client against the local simulator (sim/icloud_sim.py), in process.
#include "icloud/icloud.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "files.h"
#include "support.h"

namespace {

const std::string FAMILY_ID =
    "dB2eFamilyDeviceWithAMuchLongerIdentifierThanTheOwnDevices0000000000000000";

json devices() {
  return json::array({
      {{"id", "dA1f"},
       {"name", "Annas iPhone"},
       {"deviceClass", "iPhone"},
       {"deviceStatus", "200"},
       {"features", {{"SND", true}}},
       {"fmlyShare", false}},
      {{"id", FAMILY_ID},
       {"name", "Jörgs MacBook"},
       {"deviceClass", "Mac"},
       {"deviceStatus", "200"},
       {"features", {{"SND", true}}},
       {"fmlyShare", true},
       {"prsId", "1000000002"}},
  });
}

json user_info() {
  return {{"membersInfo",
           {{"1000000002",
             {{"fullName", "Jörg Müller"}, {"firstName", "Jörg"}, {"lastName", "Müller"}}}}}};
}

json account(const std::string& apple_id, const std::string& password,
             const std::string& verification, json extra = json::object()) {
  json a = {{"apple_id", apple_id},         {"password", password},
            {"verification", verification}, {"code", "123456"},
            {"dsid", "1000000001"},         {"devices", devices()},
            {"user_info", user_info()},     {"trusted_devices", json::array()}};
  if (verification == "two_step")
    a["trusted_devices"] =
        json::array({{{"deviceType", "SMS"}, {"phoneNumber", "********89"}, {"deviceId", "1"}}});
  for (auto& [k, v] : extra.items()) a[k] = v;
  return a;
}

json state(const json& acct, json faults = json::array(), double session_seconds = 3600) {
  return {{"session_seconds", session_seconds},
          {"accounts", json::array({acct})},
          {"faults", std::move(faults)}};
}

// Points the in-process client at the simulator for the life of the object.
struct sandbox {
  explicit sandbox(const simulator& sim, long timeout_ms = 0) {
    setenv("PINGOLO_SANDBOX_URL", sim.url().c_str(), 1);
    if (timeout_ms > 0) setenv("PINGOLO_SANDBOX_TIMEOUT_MS", std::to_string(timeout_ms).c_str(), 1);
  }
  ~sandbox() {
    unsetenv("PINGOLO_SANDBOX_URL");
    unsetenv("PINGOLO_SANDBOX_TIMEOUT_MS");
  }
};

std::unique_ptr<icloud_api> open(const temp_dir& dir, const std::string& id,
                                 const std::string& pw) {
  return open_icloud_api(id, pw, dir.path() + "/session", true);
}

// "METHOD path status" of every request after the first `skip` ones.
std::vector<std::string> requests_after(const simulator& sim, size_t skip) {
  std::vector<std::string> out;
  auto all = sim.requests();
  for (size_t i = skip; i < all.size(); ++i)
    out.push_back(all[i]["method"].get<std::string>() + " " + all[i]["path"].get<std::string>() +
                  " " + std::to_string(all[i]["status"].get<int>()));
  return out;
}

size_t count(const simulator& sim, const std::string& path) {
  size_t n = 0;
  for (auto& r : sim.requests())
    if (r["path"] == path) ++n;
  return n;
}

std::vector<std::string> session_files(const temp_dir& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir.path() + "/session", ec))
    out.push_back(e.path().string());
  return out;
}

std::string session_bytes(const temp_dir& dir) {
  auto files = session_files(dir);
  return files.size() == 1 ? read_file(files[0]).value_or("") : "";
}

const std::string INIT = "/appleauth/auth/signin/init";
const std::string DELIVER = "/appleauth/auth/verify/trusteddevice/securitycode";

enum class expect { rejected, trusted, two_factor, two_step };

struct flow_case {
  const char* name;
  json account;
  std::string typed_id;
  std::string password;
  expect outcome;
};

void run_flow(const flow_case& c) {
  simulator sim(state(c.account));
  sandbox env(sim);
  temp_dir dir;

  if (c.outcome == expect::rejected) {
    try {
      open(dir, c.typed_id, c.password);
      ADD_FAILURE() << "signed in";
    } catch (const login_failed& e) {
      EXPECT_STREQ(e.what(), "Falsches Passwort oder unbekannte Apple-ID");
    }
    // One more exchange only when S happened to start with a zero byte (1 in
    // 256), whose hashing by the service is not known; never a loop.
    EXPECT_LE(count(sim, INIT), 2u);
    EXPECT_TRUE(session_files(dir).empty());
    return;
  }

  auto api = open(dir, c.typed_id, c.password);
  EXPECT_EQ(api->two_factor_required(), c.outcome == expect::two_factor);
  EXPECT_EQ(api->two_step_required(), c.outcome == expect::two_step);
  // The code dialog needs a code to wait for: delivery is asked for at once.
  EXPECT_EQ(count(sim, DELIVER) > 0, c.outcome == expect::two_factor);

  if (c.outcome == expect::two_factor) {
    EXPECT_FALSE(api->verify_two_factor_code("000000"));
    EXPECT_TRUE(api->two_factor_required());
    // The identity service rotates scnt on every answer and refuses a stale
    // one, so this only passes with the newest value echoed.
    EXPECT_TRUE(api->verify_two_factor_code("123456"));
  }
  if (c.outcome == expect::two_step) {
    auto trusted = api->trusted_device_list();
    ASSERT_EQ(trusted.size(), 1u);
    api->send_code_to(trusted[0]);
    EXPECT_FALSE(api->verify_two_step_code(trusted[0], "000000"));
    EXPECT_TRUE(api->verify_two_step_code(trusted[0], "123456"));
  }
  EXPECT_FALSE(api->two_factor_required());
  EXPECT_FALSE(api->two_step_required());
  EXPECT_EQ(api->account_data()["dsInfo"]["dsid"], "1000000001");
  EXPECT_EQ(api->device_service().size(), 2u);

  // A later run resumes: no SRP exchange, no code.
  size_t mark = sim.requests().size();
  auto again = open(dir, c.typed_id, c.password);
  EXPECT_FALSE(again->two_factor_required());
  EXPECT_FALSE(again->two_step_required());
  EXPECT_EQ(requests_after(sim, mark), std::vector<std::string>{"POST /setup/ws/1/validate 200"});
}

TEST(IcloudFlows, SignInVerifyAndResume) {
  flow_case cases[] = {
      {"no verification needed", account("plain@example.com", "pw", "none"), "plain@example.com",
       "pw", expect::trusted},
      {"two-factor, s2k", account("anna@example.com", "Geheim-123", "two_factor"),
       "anna@example.com", "Geheim-123", expect::two_factor},
      {"two-factor, s2k_fo, salt with a leading zero byte",
       account("old@example.com", "älter und länger", "two_factor",
               {{"protocol", "s2k_fo"}, {"salt", "AAECAwQFBgcICQoLDA0ODw=="}}),
       "old@example.com", "älter und länger", expect::two_factor},
      {"two-step, s2k_fo, other iteration count",
       account("legacy@example.com", "pw 2", "two_step",
               {{"protocol", "s2k_fo"}, {"iterations", 1000}}),
       "legacy@example.com", "pw 2", expect::two_step},
      {"Apple ID typed in mixed case", account("anna@example.com", "x", "none"), "Anna@Example.COM",
       "x", expect::trusted},
      {"wrong password", account("anna@example.com", "Geheim-123", "two_factor"),
       "anna@example.com", "geheim-123", expect::rejected},
      {"unknown Apple ID", account("anna@example.com", "Geheim-123", "none"), "bob@example.com",
       "Geheim-123", expect::rejected},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      run_flow(c);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "raised: " << e.what();
    }
  }
}

struct verified_session {
  simulator sim;
  temp_dir dir;
  std::unique_ptr<sandbox> env;

  explicit verified_session(const json& st, long timeout_ms = 0) : sim(st) {
    env = std::make_unique<sandbox>(sim, timeout_ms);
    auto api = open(dir, "anna@example.com", "Geheim-123");
    if (api->two_factor_required()) {
      EXPECT_TRUE(api->verify_two_factor_code("123456"));
    }
  }
};

// With a saved, verified session: list = validate + initClient, play adds
// playSound, all over one connection.
TEST(IcloudFlows, ListAndPlayNeedFewRequestsOnOneConnection) {
  verified_session v(state(account("anna@example.com", "Geheim-123", "two_factor")));
  size_t mark = v.sim.requests().size();
  int conns = v.sim.connections();

  auto api = open(v.dir, "anna@example.com", "Geheim-123");
  auto manager = api->device_service();
  ASSERT_EQ(manager.size(), 2u);
  auto family = std::find_if(manager.begin(), manager.end(), [](const icloud_device& d) {
    return d.device_content()["id"] == FAMILY_ID;
  });
  ASSERT_NE(family, manager.end());
  family->start_sound();

  EXPECT_EQ(requests_after(v.sim, mark),
            (std::vector<std::string>{"POST /setup/ws/1/validate 200",
                                      "POST /fmipservice/client/web/initClient 200",
                                      "POST /fmipservice/client/web/playSound 200"}));
  EXPECT_EQ(v.sim.connections() - conns, 1);
  auto play = v.sim.requests("/fmipservice/client/web/playSound");
  ASSERT_EQ(play.size(), 1u);
  EXPECT_EQ(play[0]["body"],
            json::parse(R"({"device": ")" + FAMILY_ID +
                        R"(", "subject": "Pingolo", "clientContext": {"fmly": true}})"));
  auto init = v.sim.requests("/fmipservice/client/web/initClient");
  EXPECT_EQ(init.back()["body"]["clientContext"]["fmly"], true);
  ASSERT_TRUE(manager.user_info().has_value());
  EXPECT_EQ(*manager.user_info(), user_info());
}

TEST(IcloudFlows, SessionFileIsPrivateAndKeepsCookiesByteForByte) {
  verified_session v(state(account("anna@example.com", "Geheim-123", "two_factor")));
  auto files = session_files(v.dir);
  ASSERT_EQ(files.size(), 1u);
  std::string name = std::filesystem::path(files[0]).filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{64}\\.json"))) << name;
  struct stat st;
  ASSERT_EQ(stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = read_file(files[0]).value_or("");
  EXPECT_EQ(text.find("Geheim-123"), std::string::npos) << "the password is never stored";
  // The sim's token cookie is a quoted string; the quotes are part of the value.
  EXPECT_NE(text.find("X-APPLE-WEBAUTH-TOKEN\\t\\\"v=2:t="), std::string::npos) << text;
}

// The saved session outlived the service's: validate and accountLogin are
// refused, and a password sign-in with the trust token needs no code.
TEST(IcloudFlows, ExpiredSessionSignsInAgainWithoutCode) {
  verified_session v(
      state(account("anna@example.com", "Geheim-123", "two_factor"), json::array(), 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  size_t mark = v.sim.requests().size();
  auto api = open(v.dir, "anna@example.com", "Geheim-123");
  EXPECT_FALSE(api->two_factor_required());
  EXPECT_EQ(requests_after(v.sim, mark),
            (std::vector<std::string>{
                "POST /setup/ws/1/validate 421", "POST /setup/ws/1/accountLogin 421",
                "POST /appleauth/auth/signin/init 200", "POST /appleauth/auth/signin/complete 200",
                "POST /setup/ws/1/accountLogin 200"}));
}

// A run that stopped at the code dialog left an unverified session; the next
// run signs in anew and asks for a new code rather than resume it.
TEST(IcloudFlows, UnverifiedSessionIsNotResumed) {
  simulator sim(state(account("anna@example.com", "Geheim-123", "two_factor")));
  sandbox env(sim);
  temp_dir dir;
  EXPECT_TRUE(open(dir, "anna@example.com", "Geheim-123")->two_factor_required());
  auto api = open(dir, "anna@example.com", "Geheim-123");
  EXPECT_TRUE(api->two_factor_required());
  EXPECT_EQ(count(sim, INIT), 2u);
  EXPECT_EQ(count(sim, DELIVER), 2u);
  EXPECT_TRUE(api->verify_two_factor_code("123456"));
  EXPECT_FALSE(open(dir, "anna@example.com", "Geheim-123")->two_factor_required());
  EXPECT_EQ(count(sim, INIT), 2u);
}

TEST(IcloudFlows, SoundReady) {
  struct {
    const char* name;
    json device;
    bool ready;
  } cases[] = {
      {"online with SND",
       {{"id", "a"}, {"deviceStatus", "200"}, {"features", {{"SND", true}}}},
       true},
      {"offline with SND",
       {{"id", "b"}, {"deviceStatus", "201"}, {"features", {{"SND", true}}}},
       false},
      {"online, SND off",
       {{"id", "c"}, {"deviceStatus", "200"}, {"features", {{"SND", false}}}},
       false},
      {"online, no features", {{"id", "d"}, {"deviceStatus", "200"}}, false},
      {"status as a number",
       {{"id", "e"}, {"deviceStatus", 200}, {"features", {{"SND", true}}}},
       false},
      {"SND as 1", {{"id", "f"}, {"deviceStatus", "200"}, {"features", {{"SND", 1}}}}, true},
  };
  json list = json::array();
  for (auto& c : cases) list.push_back(c.device);
  verified_session v(state(account("anna@example.com", "Geheim-123", "none",
                                   {{"devices", list}, {"user_info", nullptr}})));
  auto manager = open(v.dir, "anna@example.com", "Geheim-123")->device_service();
  EXPECT_FALSE(manager.user_info().has_value()) << "no userInfo in the answer";
  ASSERT_EQ(manager.size(), std::size(cases));
  size_t i = 0;
  for (auto& d : manager) {
    EXPECT_EQ(d.device_content(), cases[i].device) << cases[i].name;
    EXPECT_EQ(d.sound_ready(), cases[i].ready) << cases[i].name;
    ++i;
  }
}

// Each fault gives one clear failure and leaves the saved session as it was.
TEST(IcloudFlows, FaultsFailClearlyAndKeepTheSession) {
  const std::string VALIDATE = "/setup/ws/1/validate";
  const std::string INITCLIENT = "/fmipservice/client/web/initClient";
  const std::string PLAY = "/fmipservice/client/web/playSound";
  enum step { opening, listing, playing };
  struct {
    const char* name;
    json fault;
    step at;
    std::string message;  // exact, or a prefix when it ends in "…"
    bool renews = false;  // the client got new cookies on the way, so the file changed
  } cases[] = {
      {"validate answers 503",
       {{"path", VALIDATE}, {"status", 503}, {"body", "busy"}},
       opening,
       "Unerwartete Antwort von iCloud (HTTP 503)"},
      {"validate too slow",
       {{"path", VALIDATE}, {"delay_ms", 3000}, {"status", 200}},
       opening,
       "Zeitüberschreitung bei der Sitzungsprüfung"},
      {"validate drops the connection",
       {{"path", VALIDATE}, {"close", true}},
       opening,
       "iCloud nicht erreichbar: …"},
      {"validate answers no JSON",
       {{"path", VALIDATE}, {"status", 200}, {"body", "<html>"}},
       opening,
       "Unerwartete Antwort von iCloud (kein JSON)"},
      {"device list answers 503",
       {{"path", INITCLIENT}, {"status", 503}, {"body", ""}},
       listing,
       "Unerwartete Antwort von iCloud (HTTP 503)"},
      {"device list without content",
       {{"path", INITCLIENT}, {"status", 200}, {"body", "{}"}},
       listing,
       "Unerwartete Antwort von iCloud (Geräteliste fehlt)"},
      {"device list truncated",
       {{"path", INITCLIENT}, {"status", 200}, {"body", R"({"content": [{"id": )"}},
       listing,
       "Unerwartete Antwort von iCloud (kein JSON)"},
      {"Find My keeps answering 450",
       {{"path", INITCLIENT}, {"status", 450}, {"body", R"({"statusCode": "450"})"}},
       listing,
       "iCloud-Sitzung abgelaufen",
       true},
      {"playSound answers 500",
       {{"path", PLAY}, {"status", 500}, {"body", R"({"statusCode":"500"})"}},
       playing,
       "Ton konnte nicht abgespielt werden (HTTP 500)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    json fault = c.fault;
    fault["times"] = c.renews ? 2 : 1;  // the retry after renewing meets it too
    verified_session v(
        state(account("anna@example.com", "Geheim-123", "none"), json::array({fault})), 1000);
    std::string before = session_bytes(v.dir);
    ASSERT_FALSE(before.empty());
    std::string message;
    auto started = std::chrono::steady_clock::now();
    try {
      auto api = open(v.dir, "anna@example.com", "Geheim-123");
      if (c.at >= listing) {
        auto manager = api->device_service();
        if (c.at == playing) manager.begin()->start_sound();
      }
    } catch (const login_failed& e) {
      message = std::string("login_failed: ") + e.what();
    } catch (const failure& e) {
      message = e.what();
    }
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(3)) << "no hang";
    std::string want = c.message;
    if (want.size() >= 3 && want.compare(want.size() - 3, 3, "…") == 0) {
      want.resize(want.size() - 3);
      EXPECT_EQ(message.substr(0, want.size()), want) << message;
    } else {
      EXPECT_EQ(message, want);
    }
    if (!c.renews) {
      EXPECT_EQ(session_bytes(v.dir), before);
    }
    // The fault is gone: the saved session still resumes without a sign-in.
    size_t mark = v.sim.requests().size();
    auto api = open(v.dir, "anna@example.com", "Geheim-123");
    EXPECT_EQ(requests_after(v.sim, mark),
              std::vector<std::string>{"POST /setup/ws/1/validate 200"});
    EXPECT_EQ(api->device_service().size(), 2u);
  }
}

// Two runs at once on the same Apple ID: both work, and the file they both
// wrote is whole.
TEST(IcloudFlows, ConcurrentRunsLeaveAWholeFile) {
  verified_session v(state(account("anna@example.com", "Geheim-123", "none")));
  std::string errors[2];
  std::thread runs[2];
  for (int i = 0; i < 2; ++i)
    runs[i] = std::thread([&, i] {
      try {
        for (int k = 0; k < 3; ++k) {
          auto api = open(v.dir, "anna@example.com", "Geheim-123");
          api->device_service().begin()->start_sound();
        }
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  for (auto& t : runs) t.join();
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  EXPECT_NO_THROW(parse_json(session_bytes(v.dir)));
  size_t mark = v.sim.requests().size();
  open(v.dir, "anna@example.com", "Geheim-123");
  EXPECT_EQ(requests_after(v.sim, mark), std::vector<std::string>{"POST /setup/ws/1/validate 200"});
}

// Text that can't go into a JSON request is a failure with a message, not a crash.
TEST(IcloudFlows, BrokenCharactersFailClearly) {
  simulator sim(state(account("anna@example.com", "Geheim-123", "two_factor")));
  sandbox env(sim);
  temp_dir dir;
  const std::string message = "Ungültige Zeichen in der Anfrage an iCloud";
  try {
    open(dir, "anna\xff@example.com", "Geheim-123");
    ADD_FAILURE() << "signed in";
  } catch (const failure& e) {
    EXPECT_EQ(e.what(), message);
  }
  auto api = open(dir, "anna@example.com", "Geheim-123");
  try {
    api->verify_two_factor_code("12\xc3");
    ADD_FAILURE() << "verified";
  } catch (const failure& e) {
    EXPECT_EQ(e.what(), message);
  }
  EXPECT_TRUE(api->verify_two_factor_code("123456")) << "the handle still works";
}
}  // namespace
