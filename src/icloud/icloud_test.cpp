// The client against the local simulator (sim/icloud_sim.py), in process.
#include "icloud/icloud.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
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
  simulated_account a{apple_id, password, verification};
  a.more = {{"dsid", "1000000001"},
            {"devices", devices()},
            {"user_info", user_info()},
            {"trusted_devices", json::array()}};
  if (verification == "two_step")
    a.more["trusted_devices"] =
        json::array({{{"deviceType", "SMS"}, {"phoneNumber", "********89"}, {"deviceId", "1"}}});
  a.more.update(extra);
  return a;
}

json state(const json& acct, json faults = json::array(), double session_seconds = 3600) {
  return simulator_state{{acct}, std::move(faults), session_seconds};
}

std::unique_ptr<icloud_api> open(const temp_dir& dir, const std::string& id, const std::string& pw,
                                 session_purpose purpose = session_purpose::status) {
  return open_icloud_api(id, pw, dir.path() + "/session", true, purpose);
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

// An answer nested far deeper than any the service gives: read as it came,
// copying or comparing it would exhaust the stack.
std::string deeply_nested(int levels = 100000) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// The failure that opening anna's session for `purpose` raises; absent (and
// a test failure) when it opens.
std::optional<failure> open_failure(const temp_dir& dir,
                                    session_purpose purpose = session_purpose::status) {
  try {
    open(dir, "anna@example.com", "Geheim-123", purpose);
  } catch (const failure& e) {
    return e;
  }
  ADD_FAILURE() << "opened";
  return std::nullopt;
}

const std::string INIT = "/appleauth/auth/signin/init";
const std::string LOCKED_TEXT =
    "Apple-ID aus Sicherheitsgr\u00FCnden gesperrt; bitte unter iforgot.apple.com entsperren und "
    "danach erneut anmelden";
const std::string DELIVER = "/appleauth/auth/verify/trusteddevice/securitycode";

// Requests that pushed a code to the user's devices (PUT; POST is the code).
size_t deliveries(const simulator& sim) {
  size_t n = 0;
  for (auto& r : sim.requests(DELIVER))
    if (r["method"] == "PUT") ++n;
  return n;
}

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
  scoped_env env("PINGOLO_SANDBOX_URL", sim.url());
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
    size_t exchanges = count(sim, INIT);
    EXPECT_LE(exchanges, 2u);
    // Remembered: the stored password is not tried again unattended, only
    // one the person types.
    ASSERT_EQ(session_files(dir).size(), 1u);
    EXPECT_EQ(parse_json(session_bytes(dir))["password_rejected"], "yes");
    size_t mark = sim.requests().size();
    for (auto purpose : {session_purpose::status, session_purpose::findmy})
      EXPECT_THROW(open(dir, c.typed_id, c.password, purpose), login_failed);
    EXPECT_EQ(sim.requests().size(), mark);
    EXPECT_THROW(open(dir, c.typed_id, c.password, session_purpose::sign_in), login_failed);
    EXPECT_GT(count(sim, INIT), exchanges);
    return;
  }

  auto api = open(dir, c.typed_id, c.password, session_purpose::sign_in);
  EXPECT_EQ(api->two_factor_required(), c.outcome == expect::two_factor);
  EXPECT_EQ(api->two_step_required(), c.outcome == expect::two_step);
  // The code dialog needs a code to wait for: delivery is asked for at once.
  EXPECT_EQ(count(sim, DELIVER) > 0, c.outcome == expect::two_factor);

  // Kept, though the second-factor steps below must not send it: the
  // simulator refuses them with 400 when they do.
  EXPECT_NE(parse_json(session_bytes(dir))["auth_attributes"], "");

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

  // A later status check resumes: no SRP exchange, no code.
  size_t mark = sim.requests().size();
  auto again = open(dir, c.typed_id, c.password);
  EXPECT_FALSE(again->two_factor_required());
  EXPECT_FALSE(again->two_step_required());
  EXPECT_EQ(requests_after(sim, mark), std::vector<std::string>{"POST /setup/ws/1/validate 200"});
  // Find My work goes straight to Find My with what the session file kept.
  mark = sim.requests().size();
  auto listing = open(dir, c.typed_id, c.password, session_purpose::findmy);
  EXPECT_FALSE(listing->two_factor_required());
  EXPECT_EQ(listing->account_data()["dsInfo"]["dsid"], "1000000001");
  EXPECT_EQ(listing->device_service().size(), 2u);
  EXPECT_EQ(requests_after(sim, mark),
            std::vector<std::string>{"POST /fmipservice/client/web/initClient 200"});
}

TEST(IcloudFlows, SignInVerifyAndResume) {
  flow_case cases[] = {
      {"no verification needed", account("plain@example.com", "pw", "none"), "plain@example.com",
       "pw", expect::trusted},
      {"two-factor, s2k, today's 409 answer to the code",
       account("anna@example.com", "Geheim-123", "two_factor"), "anna@example.com", "Geheim-123",
       expect::two_factor},
      {"two-factor, the older 204 answer to the code",
       account("anna@example.com", "Geheim-123", "two_factor", {{"verify_status", 204}}),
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
  scoped_env url{"PINGOLO_SANDBOX_URL", sim.url()};
  scoped_env timeout;

  explicit verified_session(const json& st, long timeout_ms = 0)
      : sim(st),
        timeout("PINGOLO_SANDBOX_TIMEOUT_MS",
                timeout_ms > 0 ? std::optional(std::to_string(timeout_ms)) : std::nullopt) {
    auto api = open(dir, "anna@example.com", "Geheim-123", session_purpose::sign_in);
    if (api->two_factor_required()) {
      EXPECT_TRUE(api->verify_two_factor_code("123456"));
    }
  }
};

// With a saved, verified session: list = initClient, play adds playSound,
// over the one connection to Find My.
TEST(IcloudFlows, ListAndPlayNeedFewRequestsOnOneConnection) {
  verified_session v(state(account("anna@example.com", "Geheim-123", "two_factor")));
  size_t mark = v.sim.requests().size();
  int conns = v.sim.connections();

  auto api = open(v.dir, "anna@example.com", "Geheim-123", session_purpose::findmy);
  auto manager = api->device_service();
  ASSERT_EQ(manager.size(), 2u);
  auto family = std::find_if(manager.begin(), manager.end(), [](const icloud_device& d) {
    return d.device_content()["id"] == FAMILY_ID;
  });
  ASSERT_NE(family, manager.end());
  family->start_sound();

  EXPECT_EQ(requests_after(v.sim, mark),
            (std::vector<std::string>{"POST /fmipservice/client/web/initClient 200",
                                      "POST /fmipservice/client/web/playSound 200"}));
  // One client everywhere: the query's clientId is the saved id, "auth-" and
  // a random UUID (version 4), which is also the OAuth state of the sign-in.
  std::string client_id = parse_json(session_bytes(v.dir))["client_id"];
  EXPECT_TRUE(std::regex_match(
      client_id,
      std::regex("auth-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << client_id;
  for (auto& r : v.sim.requests())
    if (r["path"].get<std::string>().rfind("/appleauth", 0) != 0) {
      EXPECT_EQ(r["query"]["clientBuildNumber"], "2534Project66") << r;
      EXPECT_EQ(r["query"]["clientMasteringNumber"], "2534B22") << r;
      EXPECT_EQ(r["query"]["clientId"], client_id) << r;
    }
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

// A copy of the session that a run killed while writing left behind goes at
// the next opening, also when that run writes nothing (and after the
// session file itself was deleted).
TEST(IcloudFlows, StaleSessionCopiesGoAtOpening) {
  verified_session v(state(account("anna@example.com", "Geheim-123", "none")));
  auto files = session_files(v.dir);
  ASSERT_EQ(files.size(), 1u);
  const std::string session = files[0];
  const std::string copy = session + ".tmp-0123456789abcdef";
  for (auto purpose : {session_purpose::findmy, session_purpose::status}) {
    write_file_atomically(copy, read_file(session).value_or(""));
    std::string before = read_file(session).value_or("");
    open(v.dir, "anna@example.com", "Geheim-123", purpose);
    EXPECT_FALSE(std::filesystem::exists(copy));
    EXPECT_EQ(read_file(session), before) << "nothing written";
  }
  std::filesystem::remove(session);
  write_file_atomically(copy, "{}");
  open(v.dir, "anna@example.com", "Geheim-123", session_purpose::status);
  EXPECT_FALSE(std::filesystem::exists(copy));
}

// A Find My URL edited in the session file is not used as it stands (the
// cookies would go with it): it counts as missing, and the setup service
// is asked again, whose record then serves.
TEST(IcloudFlows, EditedFindMyUrlIsAskedForAgain) {
  verified_session v(state(account("anna@example.com", "Geheim-123", "none")));
  auto files = session_files(v.dir);
  ASSERT_EQ(files.size(), 1u);
  const json saved = parse_json(session_bytes(v.dir));
  const json record = parse_json(saved["account_record"].get<std::string>());
  const std::string url = record["webservices"]["findme"]["url"];
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  const std::string port = url.substr(url.rfind(':'));
  for (const std::string& edited :
       {"http://user:pw@127.0.0.1" + port, "http://localhost" + port,
        "http://127.0.0.1.example" + port, std::string("file:///etc/passwd")}) {
    SCOPED_TRACE(edited);
    json changed = record;
    changed["webservices"]["findme"]["url"] = edited;
    json file = saved;
    file["account_record"] = changed.dump();
    write_file_atomically(files[0], file.dump());
    size_t mark = v.sim.requests().size();
    auto api = open(v.dir, "anna@example.com", "Geheim-123", session_purpose::findmy);
    EXPECT_EQ(api->device_service().size(), 2u);
    EXPECT_EQ(requests_after(v.sim, mark),
              (std::vector<std::string>{"POST /setup/ws/1/validate 200",
                                        "POST /fmipservice/client/web/initClient 200"}));
  }
}

// A saved account record nested too deep is no record (reading its flags
// would copy the deep part): the session is asked about again with
// validate, and the list still comes.
TEST(IcloudFlows, DeepSavedRecordIsAskedAboutAgain) {
  verified_session v(state(account("anna@example.com", "Geheim-123", "none")));
  auto files = session_files(v.dir);
  ASSERT_EQ(files.size(), 1u);
  json saved = parse_json(session_bytes(v.dir));
  json record = parse_json(saved["account_record"].get<std::string>());
  ASSERT_TRUE(record.contains("webservices")) << record;
  const std::string ds = "\"dsInfo\":{";
  std::string text = record.dump();
  ASSERT_NE(text.find(ds), std::string::npos) << text;
  text.insert(text.find(ds) + ds.size(), "\"hsaVersion\":" + deeply_nested() + ",");
  saved["account_record"] = text;
  write_file_atomically(files[0], saved.dump());

  size_t mark = v.sim.requests().size();
  auto api = open(v.dir, "anna@example.com", "Geheim-123", session_purpose::findmy);
  EXPECT_FALSE(api->two_factor_required());
  EXPECT_EQ(api->device_service().size(), 2u);
  EXPECT_EQ(requests_after(v.sim, mark),
            (std::vector<std::string>{"POST /setup/ws/1/validate 200",
                                      "POST /fmipservice/client/web/initClient 200"}));
}

// Sessions the service no longer takes, as each purpose meets them: mended
// with the saved tokens or a password sign-in with the trust token; a
// session that then needs a code is reported so, and no code is asked for.
TEST(IcloudFlows, RefusedSessionsAreMendedWithoutACode) {
  const std::string INITCLIENT = "/fmipservice/client/web/initClient";
  const std::string ACCOUNT_LOGIN = "/setup/ws/1/accountLogin";
  const std::vector<std::string> password_sign_in = {"POST /appleauth/auth/signin/init 200",
                                                     "POST /appleauth/auth/signin/complete 200",
                                                     "POST /setup/ws/1/accountLogin 200"};
  auto then = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct {
    const char* name;
    session_purpose purpose;
    json faults;
    bool expire = false;  // the service's session ran out (session_seconds 1)
    bool revoke = false;  // the service knows none of the saved tokens
    std::vector<std::string> requests;
    std::string outcome;  // "ok", "pending" or the failure's message
  } cases[] = {
      {"expired, status check", session_purpose::status, json::array(), true, false,
       then({"POST /setup/ws/1/validate 421", "POST /setup/ws/1/accountLogin 421"},
            password_sign_in),
       "ok"},
      {"expired, Find My", session_purpose::findmy, json::array(), true, false,
       then(then({"POST " + INITCLIENT + " 450", "POST /setup/ws/1/accountLogin 421"},
                 password_sign_in),
            {"POST " + INITCLIENT + " 200"}),
       "ok"},
      {"Find My drops the session, accountLogin mends it",
       session_purpose::findmy,
       json::array({{{"path", INITCLIENT}, {"status", 450}, {"times", 1}}}),
       false,
       false,
       {"POST " + INITCLIENT + " 450", "POST /setup/ws/1/accountLogin 200",
        "POST " + INITCLIENT + " 200"},
       "ok"},
      {"Find My drops the session, accountLogin refused", session_purpose::findmy,
       json::array({{{"path", INITCLIENT}, {"status", 450}, {"times", 1}},
                    // past the two of the sign-in that set the session up
                    {{"path", ACCOUNT_LOGIN}, {"status", 421}, {"after", 2}, {"times", 1}}}),
       false, false,
       then(then({"POST " + INITCLIENT + " 450", "POST /setup/ws/1/accountLogin 421"},
                 password_sign_in),
            {"POST " + INITCLIENT + " 200"}),
       "ok"},
      {"revoked, Find My",
       session_purpose::findmy,
       json::array(),
       false,
       true,
       {"POST " + INITCLIENT + " 450", "POST /setup/ws/1/accountLogin 421",
        "POST /appleauth/auth/signin/init 200", "POST /appleauth/auth/signin/complete 409",
        "POST /setup/ws/1/accountLogin 200"},
       "needs_auth"},
      {"revoked, status check",
       session_purpose::status,
       json::array(),
       false,
       true,
       {"POST /setup/ws/1/validate 421", "POST /setup/ws/1/accountLogin 421",
        "POST /appleauth/auth/signin/init 200", "POST /appleauth/auth/signin/complete 409",
        "POST /setup/ws/1/accountLogin 200"},
       "pending"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    json st = state(account("anna@example.com", "Geheim-123", "two_factor"), c.faults,
                    c.expire ? 1 : 3600);
    verified_session v(st);
    if (c.expire) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto files = session_files(v.dir);
    ASSERT_EQ(files.size(), 1u);
    if (c.revoke) {
      json saved = parse_json(session_bytes(v.dir));
      saved["session_token"] = "gone";
      saved["trust_token"] = "gone";
      for (auto& line : saved["cookies"])
        line = std::regex_replace(line.get<std::string>(), std::regex("v=2:t="), "v=2:t=gone");
      write_file_atomically(files[0], saved.dump());
    }
    simulator& sim = v.sim;
    size_t mark = sim.requests().size();
    std::string outcome;
    try {
      auto api = open(v.dir, "anna@example.com", "Geheim-123", c.purpose);
      if (c.purpose == session_purpose::findmy) api->device_service();
      outcome = api->two_factor_required() ? "pending" : "ok";
    } catch (const failure& e) {
      outcome = e.kind == failure_kind::needs_code ? "needs_auth" : e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(requests_after(sim, mark), c.requests);
    EXPECT_EQ(deliveries(sim), 1u) << "only the first sign-in asked for a code";
  }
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
      {"playSound answers a web page with 200",
       {{"path", PLAY}, {"status", 200}, {"body", "<html><body>Anmelden</body></html>"}},
       playing,
       "Ton konnte nicht abgespielt werden (unerwartete Antwort)"},
      {"validate answers nested too deep",
       {{"path", VALIDATE}, {"status", 200}, {"body", deeply_nested()}},
       opening,
       "Unerwartete Antwort von iCloud (kein JSON)"},
      {"a device record nested too deep",
       {{"path", INITCLIENT},
        {"status", 200},
        {"body", R"({"content": [{"id": "x", "features": )" + deeply_nested() + "}]}"}},
       listing,
       "Unerwartete Antwort von iCloud (kein JSON)"},
      {"family information nested too deep",
       {{"path", INITCLIENT},
        {"status", 200},
        {"body", R"({"content": [], "userInfo": {"membersInfo": )" + deeply_nested() + "}}"}},
       listing,
       "Unerwartete Antwort von iCloud (kein JSON)"},
      {"server context nested too deep",
       {{"path", INITCLIENT},
        {"status", 200},
        {"body", R"({"content": [], "serverContext": )" + deeply_nested() + "}"}},
       listing,
       "Unerwartete Antwort von iCloud (kein JSON)"},
      {"playSound answers nested too deep",
       {{"path", PLAY}, {"status", 200}, {"body", deeply_nested()}},
       playing,
       "Ton konnte nicht abgespielt werden (unerwartete Antwort)"},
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
      auto api = open(v.dir, "anna@example.com", "Geheim-123",
                      c.at == opening ? session_purpose::status : session_purpose::findmy);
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
          auto api = open(v.dir, "anna@example.com", "Geheim-123", session_purpose::findmy);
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

// Two interactive sign-ins on one account: the first is confirmed with its
// code; the second, still waiting, saves its view afterwards (a wrong code
// here, a cancelled window in real life). The confirmed session stays.
TEST(IcloudFlows, SecondSignInDoesNotUndoTheFirst) {
  simulator sim(state(account("anna@example.com", "Geheim-123", "two_factor")));
  scoped_env env("PINGOLO_SANDBOX_URL", sim.url());
  temp_dir dir;
  auto first = open(dir, "anna@example.com", "Geheim-123", session_purpose::sign_in);
  auto second = open(dir, "anna@example.com", "Geheim-123", session_purpose::sign_in);
  ASSERT_TRUE(first->two_factor_required());
  ASSERT_TRUE(second->two_factor_required());
  EXPECT_TRUE(first->verify_two_factor_code("123456"));
  EXPECT_FALSE(second->verify_two_factor_code("000000"));
  size_t mark = sim.requests().size();
  EXPECT_FALSE(open(dir, "anna@example.com", "Geheim-123")->two_factor_required());
  EXPECT_EQ(requests_after(sim, mark), std::vector<std::string>{"POST /setup/ws/1/validate 200"});
}

// Two runs mend an expired session one after the other; the first then
// saves again (a sound played). The second, newer session stays saved.
TEST(IcloudFlows, OlderMendDoesNotOverwriteANewerOne) {
  verified_session v(state(account("anna@example.com", "Geheim-123", "none"), json::array(), 1));
  auto x = open(v.dir, "anna@example.com", "Geheim-123", session_purpose::findmy);
  auto y = open(v.dir, "anna@example.com", "Geheim-123", session_purpose::findmy);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto x_devices = x->device_service();
  y->device_service();
  json newer = parse_json(session_bytes(v.dir));
  x_devices.begin()->start_sound();
  json now = parse_json(session_bytes(v.dir));
  EXPECT_EQ(count(v.sim, INIT), 2u)
      << "the first sign-in, then one: the second run takes the session the first saved";
  EXPECT_EQ(now["session_token"], newer["session_token"]);
  for (const auto& line : newer["cookies"]) {
    std::string text = line.get<std::string>();
    if (text.find("X-APPLE-WEBAUTH-TOKEN") != std::string::npos) {
      EXPECT_NE(std::find(now["cookies"].begin(), now["cookies"].end(), line), now["cookies"].end())
          << text;
    }
  }
}

// Text that can't go into a JSON request is a failure with a message, not a crash.
TEST(IcloudFlows, BrokenCharactersFailClearly) {
  simulator sim(state(account("anna@example.com", "Geheim-123", "two_factor")));
  scoped_env env("PINGOLO_SANDBOX_URL", sim.url());
  temp_dir dir;
  const std::string message = "Ungültige Zeichen in der Anfrage an iCloud";
  try {
    open(dir, "anna\xff@example.com", "Geheim-123");
    ADD_FAILURE() << "signed in";
  } catch (const failure& e) {
    EXPECT_EQ(e.what(), message);
  }
  auto api = open(dir, "anna@example.com", "Geheim-123", session_purpose::sign_in);
  try {
    api->verify_two_factor_code("12\xc3");
    ADD_FAILURE() << "verified";
  } catch (const failure& e) {
    EXPECT_EQ(e.what(), message);
  }
  EXPECT_TRUE(api->verify_two_factor_code("123456")) << "the handle still works";
}
}  // namespace

namespace {

// A session left waiting for a code is answered from as it is: no password
// sign-in and no code pushed to the user's devices, until the interactive
// sign-in starts over and asks for one.
TEST(IcloudFlows, PendingSessionIsAnsweredFromWithoutSignIn) {
  simulator sim(state(account("anna@example.com", "Geheim-123", "two_factor")));
  scoped_env env("PINGOLO_SANDBOX_URL", sim.url());
  temp_dir dir;
  EXPECT_TRUE(
      open(dir, "anna@example.com", "Geheim-123", session_purpose::sign_in)->two_factor_required());
  EXPECT_EQ(deliveries(sim), 1u);
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    size_t mark = sim.requests().size();
    EXPECT_TRUE(open(dir, "anna@example.com", "Geheim-123")->two_factor_required());
    EXPECT_EQ(requests_after(sim, mark), std::vector<std::string>{"POST /setup/ws/1/validate 200"});
    mark = sim.requests().size();
    EXPECT_TRUE(open(dir, "anna@example.com", "Geheim-123", session_purpose::findmy)
                    ->two_factor_required());
    EXPECT_EQ(requests_after(sim, mark), std::vector<std::string>{}) << "answered from the file";
  }
  EXPECT_EQ(count(sim, INIT), 1u);
  EXPECT_EQ(deliveries(sim), 1u);

  // A code counts only for the sign-in that asked for it.
  auto api = open(dir, "anna@example.com", "Geheim-123", session_purpose::sign_in);
  EXPECT_EQ(count(sim, INIT), 2u);
  EXPECT_EQ(deliveries(sim), 2u);
  EXPECT_TRUE(api->verify_two_factor_code("123456"));
  EXPECT_FALSE(
      open(dir, "anna@example.com", "Geheim-123", session_purpose::findmy)->two_factor_required());
}

// What the identity service answers to a code, and what the client makes of it.
TEST(IcloudFlows, CodeAnswers) {
  const std::string LOGIN = "/setup/ws/1/accountLogin";
  const std::string VERIFY = "POST " + DELIVER;
  struct {
    const char* name;
    json faults;
    bool accepted;
    std::vector<std::string> requests;  // from the code on
  } cases[] = {
      {"409 with the code marked valid",
       json::array(),
       true,
       {VERIFY + " 409", "GET /appleauth/auth/2sv/trust 204", "POST " + LOGIN + " 200"}},
      {"409 without the mark is a wrong code",
       // `after`: the delivery request (PUT, same path) passes
       json::array({{{"path", DELIVER},
                     {"after", 1},
                     {"times", 1},
                     {"status", 409},
                     {"body", {{"securityCode", {{"valid", false}}}}}}}),
       false,
       {VERIFY + " 409"}},
      {"the challenge reported once more right after trust",
       json::array({{{"path", LOGIN},
                     {"after", 1},
                     {"times", 1},
                     {"status", 200},
                     {"body",
                      {{"dsInfo", {{"dsid", "1000000001"}, {"hsaVersion", 2}}},
                       {"hsaChallengeRequired", true},
                       {"hsaTrustedBrowser", false}}}}}),
       true,
       {VERIFY + " 409", "GET /appleauth/auth/2sv/trust 204", "POST " + LOGIN + " 200",
        "POST " + LOGIN + " 200"}},
      {"409 nested too deep is no accepted code",
       json::array({{{"path", DELIVER},
                     {"after", 1},
                     {"times", 1},
                     {"status", 409},
                     {"body", R"({"securityCode": {"valid": )" + deeply_nested() + "}}"}}}),
       false,
       {VERIFY + " 409"}},
      {"a refused delivery is no end: the code dialog still opens",
       json::array({{{"path", DELIVER}, {"times", 1}, {"status", 503}}}),
       false,
       {VERIFY + " 400"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    simulator sim(state(account("anna@example.com", "Geheim-123", "two_factor"), c.faults));
    scoped_env env("PINGOLO_SANDBOX_URL", sim.url());
    temp_dir dir;
    auto api = open(dir, "anna@example.com", "Geheim-123", session_purpose::sign_in);
    ASSERT_TRUE(api->two_factor_required());
    size_t mark = sim.requests().size();
    EXPECT_EQ(api->verify_two_factor_code("123456"), c.accepted);
    EXPECT_EQ(requests_after(sim, mark), c.requests);
    EXPECT_EQ(api->two_factor_required(), !c.accepted);
  }
}

json loading_family(int rounds) {
  return state(
      account("anna@example.com", "Geheim-123", "none", {{"family_loading_rounds", rounds}}));
}

// Family members' devices come in over several answers; the client polls
// while a member is still loading, echoing the server's context, and stops
// once none is.
TEST(IcloudFlows, FamilyListIsCompleteAfterLoading) {
  verified_session v(loading_family(1));
  size_t mark = v.sim.requests().size();
  auto api = open(v.dir, "anna@example.com", "Geheim-123", session_purpose::findmy);
  auto manager = api->device_service();
  std::vector<std::string> ids;
  for (auto& d : manager) ids.push_back(d.device_content()["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"dA1f", FAMILY_ID}));
  EXPECT_EQ(requests_after(v.sim, mark),
            (std::vector<std::string>{"POST /fmipservice/client/web/initClient 200",
                                      "POST /fmipservice/client/web/refreshClient 200"}));
  auto refreshes = v.sim.requests("/fmipservice/client/web/refreshClient");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0]["body"]["serverContext"]["prsId"], "1000000001");
  EXPECT_EQ(refreshes[0]["body"]["clientContext"]["fmly"], true);

  auto family = std::next(manager.begin());
  EXPECT_TRUE(family->sound_ready());
  family->start_sound();
  EXPECT_EQ(v.sim.requests().size() - mark, 3u) << "the refreshed list needs no more";
}

// A member that never finishes loading (one who does not share their
// location) costs the whole bound once, a refresh that brings nothing new
// does not end the polls, and asked for one device they stop as soon as it
// is listed. What the bound waited for in vain costs the next opening of the
// session one refresh, not another bound.
TEST(IcloudFlows, FamilyLoadingThatNeverEnds) {
  struct {
    const char* name;
    int rounds;
    std::string wanted;
    size_t devices;
    size_t refreshes;
    size_t refreshes_next;  // of the next opening, which lists every device it can
  } cases[] = {
      {"never loads", 1000, "", 1, 5, 1},
      {"loads after an unchanged refresh", 2, "", 2, 2, 0},
      {"the wanted own device is listed at once", 1000, "dA1f", 1, 0, 5},
      {"the wanted family device comes with the refresh", 1, FAMILY_ID, 2, 1, 0},
      {"a wanted device that never comes", 1000, "nirgends", 1, 5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    verified_session v(loading_family(c.rounds));
    auto manager = open(v.dir, "anna@example.com", "Geheim-123", session_purpose::findmy)
                       ->device_service(c.wanted);
    EXPECT_EQ(manager.size(), c.devices);
    EXPECT_EQ(count(v.sim, "/fmipservice/client/web/initClient"), 1u);
    EXPECT_EQ(count(v.sim, "/fmipservice/client/web/refreshClient"), c.refreshes);
    open(v.dir, "anna@example.com", "Geheim-123", session_purpose::findmy)->device_service();
    EXPECT_EQ(count(v.sim, "/fmipservice/client/web/refreshClient"),
              c.refreshes + c.refreshes_next);
  }
}

// "203": online but not refreshed yet. One refresh before judging, shared by
// every device of the run; an offline device costs nothing.
TEST(IcloudFlows, NotYetRefreshedDeviceGetsOneRefresh) {
  json devices =
      json::array({{{"id", "a"}, {"deviceStatus", "200"}, {"features", {{"SND", true}}}},
                   {{"id", "b"}, {"deviceStatus", "200"}, {"features", {{"SND", true}}}},
                   {{"id", "c"}, {"deviceStatus", "201"}, {"features", {{"SND", true}}}}});
  // No family information: nothing to poll for, but the own devices show
  // "203" until the first refresh.
  verified_session v(
      state(account("anna@example.com", "Geheim-123", "none",
                    {{"family_loading_rounds", 1}, {"user_info", nullptr}, {"devices", devices}})));
  auto manager =
      open(v.dir, "anna@example.com", "Geheim-123", session_purpose::findmy)->device_service();
  std::vector<bool> ready;
  for (auto& d : manager) {
    EXPECT_NE(d.device_content()["deviceStatus"], "200");
    ready.push_back(d.sound_ready());
  }
  EXPECT_EQ(ready, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(count(v.sim, "/fmipservice/client/web/refreshClient"), 1u);
}

// Once the service took the sound, a session file that can't be written is
// a note on standard error, not a failure.
TEST(IcloudFlows, SoundPlayedEvenWhenTheSessionCannotBeSaved) {
  verified_session v(state(account("anna@example.com", "Geheim-123", "none")));
  auto api = open(v.dir, "anna@example.com", "Geheim-123", session_purpose::findmy);
  auto manager = api->device_service();
  // A folder in the file's place: no write can replace it, not even root's.
  auto files = session_files(v.dir);
  ASSERT_EQ(files.size(), 1u);
  std::filesystem::remove(files[0]);
  std::filesystem::create_directories(files[0] + "/in-the-way");
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(manager.begin()->start_sound());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("pingolo: Sitzung konnte nicht gespeichert werden: ", 0), 0u) << err;
  EXPECT_EQ(count(v.sim, "/fmipservice/client/web/playSound"), 1u);
}

// Sign-ins refused (503): the back-off is kept in the saved session; within
// it unattended opens send nothing, the interactive sign-in tries once. A
// back-off that is over — or that lies further ahead than one back-off, which
// only a clock set back can cause — lets the next run try.
TEST(IcloudFlows, ThrottledSignInsBackOff) {
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  struct {
    const char* name;
    std::optional<long long> until;  // replaces the back-off that the 503 set
    session_purpose purpose;
    bool tries;
  } cases[] = {
      {"within the back-off, status", std::nullopt, session_purpose::status, false},
      {"within the back-off, Find My", std::nullopt, session_purpose::findmy, false},
      {"within the back-off, interactive", std::nullopt, session_purpose::sign_in, true},
      {"back-off over", now - 1, session_purpose::status, true},
      {"back-off beyond its length", now + 86400, session_purpose::status, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    simulator sim(state(account("anna@example.com", "Geheim-123", "none"),
                        json::array({{{"path", INIT}, {"status", 503}, {"times", 1}}})));
    scoped_env env("PINGOLO_SANDBOX_URL", sim.url());
    temp_dir dir;
    auto refused = open_failure(dir);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, failure_kind::throttled);
    EXPECT_STREQ(refused->what(),
                 "iCloud lehnt Anmeldungen gerade ab; bitte sp\u00E4ter erneut versuchen");
    ASSERT_EQ(session_files(dir).size(), 1u);
    json saved = parse_json(session_bytes(dir));
    long long until = std::atoll(saved["throttled_until"].get<std::string>().c_str());
    EXPECT_GE(until, now + 15 * 60);
    EXPECT_LE(until, now + 15 * 60 + 60);
    if (c.until) {
      saved["throttled_until"] = std::to_string(*c.until);
      write_file_atomically(session_files(dir)[0], saved.dump());
    }
    size_t mark = count(sim, INIT);
    if (c.tries) {
      auto api = open(dir, "anna@example.com", "Geheim-123", c.purpose);
      EXPECT_FALSE(api->two_factor_required());
      EXPECT_EQ(parse_json(session_bytes(dir))["throttled_until"], "");
    } else {
      auto again = open_failure(dir, c.purpose);
      EXPECT_TRUE(again && again->kind == failure_kind::throttled);
    }
    EXPECT_EQ(count(sim, INIT) - mark, c.tries ? 1u : 0u);
  }
}

// A locked account (a 403 with the lock code at either sign-in step, or while
// a session Find My refused is mended): remembered in the saved session, so
// unattended opens answer from it and send nothing. The interactive sign-in
// tries once (the person may have unlocked the account meanwhile); once the
// owner has, its sign-in clears the mark.
TEST(IcloudFlows, LockedAccountIsLeftAloneUntilThePersonSignsIn) {
  struct {
    const char* name;
    json lock;  // the account's lock
    bool mend;  // the lock comes while an expired session is mended
  } cases[] = {
      {"at init", {{"lock", "init"}}, false},
      {"at complete", {{"lock", "complete"}}, false},
      {"while mending", {{"lock", "init"}, {"lock_after", 1}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    simulator sim(state(account("anna@example.com", "Geheim-123", "none", c.lock), json::array(),
                        c.mend ? 1 : 3600));
    scoped_env env("PINGOLO_SANDBOX_URL", sim.url());
    temp_dir dir;
    std::optional<failure> refused;
    if (c.mend) {
      ASSERT_FALSE(open(dir, "anna@example.com", "Geheim-123", session_purpose::sign_in)
                       ->two_factor_required());
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      try {
        open(dir, "anna@example.com", "Geheim-123", session_purpose::findmy)->device_service();
        ADD_FAILURE() << "listed";
      } catch (const failure& e) {
        refused.emplace(e);
      }
    } else if (auto f = open_failure(dir)) {
      refused.emplace(*f);
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, failure_kind::account_locked);
    EXPECT_EQ(refused->what(), LOCKED_TEXT);
    EXPECT_EQ(parse_json(session_bytes(dir))["account_locked"], "yes");

    size_t mark = sim.requests().size();
    for (auto purpose :
         {session_purpose::status, session_purpose::findmy, session_purpose::status}) {
      auto again = open_failure(dir, purpose);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->kind, failure_kind::account_locked);
      EXPECT_EQ(again->what(), LOCKED_TEXT);
    }
    EXPECT_EQ(requests_after(sim, mark), std::vector<std::string>{}) << "asked the service";

    size_t inits = count(sim, INIT);
    auto interactive = open_failure(dir, session_purpose::sign_in);
    ASSERT_TRUE(interactive);
    EXPECT_EQ(interactive->kind, failure_kind::account_locked);
    EXPECT_EQ(count(sim, INIT) - inits, 1u);

    // The owner has unlocked the account: the service takes the sign-in.
    simulator unlocked(state(account("anna@example.com", "Geheim-123", "none")));
    scoped_env moved("PINGOLO_SANDBOX_URL", unlocked.url());
    EXPECT_FALSE(open(dir, "anna@example.com", "Geheim-123", session_purpose::sign_in)
                     ->two_factor_required());
    EXPECT_EQ(parse_json(session_bytes(dir))["account_locked"], "");
    EXPECT_NO_THROW(open(dir, "anna@example.com", "Geheim-123"));
  }
}

// A right code answered 412 (the account's terms or repair wait in a
// browser), on the device route and on the phone route alike: one line that
// says what to do, without an HTTP status; no trust is asked for.
TEST(IcloudFlows, CodeAnswered412SendsThePersonToTheBrowser) {
  struct {
    const char* name;
    bool texted;  // the code came by text message
    std::string code;
    std::string path;
  } cases[] = {
      {"device code", false, "123456", DELIVER},
      {"texted code", true, "135790", "/appleauth/auth/verify/phone/securitycode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json phones = {{{"id", 3}, {"number", "+49 \u2022\u202217"}}};
    simulator sim(state(account("anna@example.com", "Geheim-123", "two_factor",
                                {{"verify_status", 412}, {"trusted_phones", phones}})));
    scoped_env env("PINGOLO_SANDBOX_URL", sim.url());
    temp_dir dir;
    auto api = open(dir, "anna@example.com", "Geheim-123", session_purpose::sign_in);
    ASSERT_TRUE(api->two_factor_required());
    if (c.texted) {
      ASSERT_TRUE(api->send_text_code(0).sent);
    }
    size_t mark = sim.requests().size();
    try {
      api->verify_two_factor_code(c.code);
      ADD_FAILURE() << "verified";
    } catch (const failure& e) {
      EXPECT_STREQ(e.what(),
                   "iCloud verlangt eine Best\u00E4tigung im Browser; bitte einmal auf iCloud.com "
                   "anmelden und danach erneut versuchen");
    }
    EXPECT_EQ(requests_after(sim, mark), std::vector<std::string>{"POST " + c.path + " 412"});
    EXPECT_TRUE(api->two_factor_required());
  }
}

// A security-key account: the interactive sign-in learns it from the 409 and
// asks for no code; later unattended opens answer from the saved session
// without a request; the interactive sign-in tries again.
TEST(IcloudFlows, SecurityKeyIsRememberedAndNoCodeIsAskedFor) {
  simulator sim(
      state(account("anna@example.com", "Geheim-123", "two_factor",
                    {{"second_factor", "security_key"}, {"key_names", {"YubiKey 5C", "Titan"}}})));
  scoped_env env("PINGOLO_SANDBOX_URL", sim.url());
  temp_dir dir;
  const char text[] =
      "Diese Apple-ID verlangt einen Sicherheitsschl\u00FCssel (YubiKey 5C, Titan); Pingolo kann "
      "sich damit nicht anmelden";
  for (auto purpose : {session_purpose::sign_in, session_purpose::status, session_purpose::findmy,
                       session_purpose::sign_in}) {
    size_t mark = count(sim, INIT);
    auto refused = open_failure(dir, purpose);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, failure_kind::security_key);
    EXPECT_STREQ(refused->what(), text);
    EXPECT_EQ(count(sim, INIT) - mark, purpose == session_purpose::sign_in ? 1u : 0u);
  }
  EXPECT_EQ(count(sim, DELIVER), 0u);
  EXPECT_EQ(parse_json(session_bytes(dir))["security_key"], "yes");
}

// A 403 is told apart by its code, never by the status alone: a managed
// Apple ID, a lock, or an answer this client does not know.
TEST(IcloudFlows, RefusedSignInsAreToldApartByTheirCode) {
  const std::string COMPLETE = "/appleauth/auth/signin/complete";
  struct {
    const char* name;
    std::string path;
    long status;
    std::string body;
    failure_kind kind;
    std::string message;
  } cases[] = {
      {"managed Apple ID at init", INIT, 403,
       R"({"serviceErrors":[{"code":"-22320","message":"Federated Authentication is required"}]})",
       failure_kind::managed_account,
       "Diese Apple-ID wird von einer Organisation verwaltet; Pingolo kann sie nicht verwenden"},
      {"managed Apple ID at complete", COMPLETE, 403, R"({"serviceErrors":[{"code":"-22320"}]})",
       failure_kind::managed_account,
       "Diese Apple-ID wird von einer Organisation verwaltet; Pingolo kann sie nicht verwenden"},
      {"locked at init", INIT, 403, R"({"serviceErrors":[{"code":"-20209"}]})",
       failure_kind::account_locked, LOCKED_TEXT},
      {"locked at complete", COMPLETE, 403, R"({"serviceErrors":[{"code":"-20209"}]})",
       failure_kind::account_locked, LOCKED_TEXT},
      {"another 403", COMPLETE, 403, R"({"service_errors":[{"code":"-20102"}]})",
       failure_kind::other, "Unerwartete Antwort von iCloud (HTTP 403)"},
      {"a 403 without a code", INIT, 403, "Forbidden", failure_kind::other,
       "Unerwartete Antwort von iCloud (HTTP 403)"},
      {"repair", COMPLETE, 412, "{}", failure_kind::other,
       "Apple-ID muss zuerst im Browser aktualisiert werden (HTTP 412)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    simulator sim(state(account("anna@example.com", "Geheim-123", "none"),
                        json::array({{{"path", c.path}, {"status", c.status}, {"body", c.body}}})));
    scoped_env env("PINGOLO_SANDBOX_URL", sim.url());
    temp_dir dir;
    auto refused = open_failure(dir);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, c.kind);
    EXPECT_EQ(refused->what(), c.message);
  }
}

// Texting a code to a trusted number, and what each answer of the service
// makes of it; a texted code is verified for the number it went to.
TEST(IcloudFlows, TextMessages) {
  const std::string PHONE = "/appleauth/auth/verify/phone";
  const std::string first = "+49 \u2022\u2022\u2022\u2022 \u2022\u2022\u2022\u2022\u202217";
  const std::string second = "+49 \u2022\u2022\u2022\u2022 \u2022\u2022\u2022\u2022\u202242";
  const std::string cant =
      "Apple kann gerade keine SMS an diese Nummer senden. Bitte sp\u00E4ter erneut versuchen "
      "oder eine andere Nummer w\u00E4hlen.";
  const std::string unconfirmed =
      "iCloud hat das Senden der SMS nicht best\u00E4tigt. Bitte erneut versuchen oder den Code "
      "vom Ger\u00E4t eingeben.";
  struct {
    const char* name;
    json account;  // besides the two numbers (ids 3 and 7) on the 2026 page
    json faults;
    std::vector<std::string> requests;  // of the text
    std::string refusal;                // a prefix; empty: sent
    std::string code;                   // the code that is then verified
  } cases[] = {
      {"PUT taken", json::object(), json::array(), {"PUT " + PHONE + " 200"}, "", "135790"},
      {"only POST taken: tried once after the 405",
       {{"text_method", "POST"}},
       json::array(),
       {"PUT " + PHONE + " 405", "POST " + PHONE + " 200"},
       "",
       "135790"},
      {"405 for both: no third try, the device code still counts",
       json::object(),
       json::array({{{"path", PHONE}, {"status", 405}}}),
       {"PUT " + PHONE + " 405", "POST " + PHONE + " 405"},
       "SMS konnte nicht gesendet werden (HTTP 405).",
       "123456"},
      {"the number can't be texted",
       {{"refuse_second", "-28248"}},
       json::array(),
       {"PUT " + PHONE + " 500"},
       cant,
       "123456"},
      {"too many codes sent",
       {{"refuse_second", "too_many_sent"}},
       json::array(),
       {"PUT " + PHONE + " 200"},
       "Es wurden zu viele Codes gesendet. Bitte den zuletzt erhaltenen Code eingeben.",
       "123456"},
      {"no answer",
       json::object(),
       json::array({{{"path", PHONE}, {"close", true}}}),
       {},
       "iCloud nicht erreichbar",
       "123456"},
      // A 503 refuses this text; it says nothing about sign-ins.
      {"refused for now (503)",
       {{"refuse_second", "busy"}},
       json::array(),
       {"PUT " + PHONE + " 503"},
       "iCloud kann gerade keine SMS senden; bitte sp\u00E4ter erneut versuchen oder den Code "
       "vom Ger\u00E4t eingeben",
       "123456"},
      // Only the service's record of the text counts as one sent.
      {"an HTML page",
       {{"refuse_second", "html"}},
       json::array(),
       {"PUT " + PHONE + " 200"},
       unconfirmed,
       "123456"},
      {"204",
       {{"refuse_second", "no_content"}},
       json::array(),
       {"PUT " + PHONE + " 204"},
       unconfirmed,
       "123456"},
      {"an empty 200",
       {{"refuse_second", "empty"}},
       json::array(),
       {"PUT " + PHONE + " 200"},
       unconfirmed,
       "123456"},
      {"an empty list",
       {{"refuse_second", "list"}},
       json::array(),
       {"PUT " + PHONE + " 200"},
       unconfirmed,
       "123456"},
      {"an object that is no record of a text",
       json::object(),
       json::array({{{"path", PHONE}, {"status", 200}, {"body", {{"hasError", false}}}}}),
       {"PUT " + PHONE + " 200"},
       unconfirmed,
       "123456"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    json second_phone = {{"id", 7}, {"number", second}};
    if (c.account.contains("refuse_second")) second_phone["refuse"] = c.account["refuse_second"];
    json extra = {{"options_answer", "html"},
                  {"trusted_phones", {{{"id", 3}, {"number", first}}, second_phone}}};
    for (auto& [key, value] : c.account.items())
      if (key != "refuse_second") extra[key] = value;
    simulator sim(state(account("anna@example.com", "Geheim-123", "two_factor", extra), c.faults));
    scoped_env env("PINGOLO_SANDBOX_URL", sim.url());
    temp_dir dir;
    auto api = open(dir, "anna@example.com", "Geheim-123", session_purpose::sign_in);
    text_message_offer offer = api->text_offer();
    EXPECT_EQ(offer.numbers, (std::vector<std::string>{first, second}));
    EXPECT_EQ(offer.texted, "");
    size_t mark = sim.requests().size();
    text_message_result sent = api->send_text_code(1);
    EXPECT_EQ(sent.sent, c.refusal.empty());
    EXPECT_EQ(sent.refusal.substr(0, c.refusal.size()), c.refusal);
    // A dropped request may be sent twice (libcurl retries on a fresh connection).
    if (!c.requests.empty()) {
      EXPECT_EQ(requests_after(sim, mark), c.requests);
    }
    for (auto& r : sim.requests(PHONE)) EXPECT_EQ(r["body"]["phoneNumber"]["id"], 7);
    // Sent: codes go to the phone route first. Not sent: to the device route
    // only, where a texted code is refused.
    EXPECT_FALSE(api->verify_two_factor_code(c.code == "135790" ? "000000" : "135790"));
    EXPECT_TRUE(api->verify_two_factor_code(c.code));
    EXPECT_EQ(count(sim, PHONE + "/securitycode"), c.refusal.empty() ? 2u : 0u);
    // No refusal of a text marks the sign-ins throttled.
    EXPECT_EQ(parse_json(session_bytes(dir))["throttled_until"], "");
  }
}

// The pushed code often comes late, after a text was asked for: a code the
// phone route refuses as wrong is tried once on the device route. A wrong
// code then costs two verification requests; a lock on either route ends
// the sign-in without more.
TEST(IcloudFlows, LateDeviceCodeAfterAText) {
  const std::string PHONE_CODE = "/appleauth/auth/verify/phone/securitycode";
  const std::string LOCKED =
      "Best\u00E4tigung vor\u00FCbergehend gesperrt: zu viele falsche Codes; bitte sp\u00E4ter "
      "erneut anmelden";
  const json locked_answer = {{"securityCode", {{"code", "000000"}, {"securityCodeLocked", true}}}};
  const std::vector<std::string> trusted = {"GET /appleauth/auth/2sv/trust 204",
                                            "POST /setup/ws/1/accountLogin 200"};
  struct {
    const char* name;
    std::string code;
    json faults;
    std::optional<bool> verdict;  // absent: the locked failure
    std::vector<std::string> requests;
  } cases[] = {
      {"the device code",
       "123456",
       json::array(),
       true,
       {"POST " + PHONE_CODE + " 400", "POST " + DELIVER + " 409", trusted[0], trusted[1]}},
      {"the texted code",
       "135790",
       json::array(),
       true,
       {"POST " + PHONE_CODE + " 409", trusted[0], trusted[1]}},
      {"a wrong code: two requests",
       "000000",
       json::array(),
       false,
       {"POST " + PHONE_CODE + " 400", "POST " + DELIVER + " 400"}},
      {"locked on the phone route",
       "000000",
       json::array({{{"path", PHONE_CODE}, {"status", 400}, {"body", locked_answer}}}),
       std::nullopt,
       {"POST " + PHONE_CODE + " 400"}},
      // `after`: the push (PUT, same path) passes.
      {"locked on the device route",
       "000000",
       json::array({{{"path", DELIVER}, {"after", 1}, {"status", 400}, {"body", locked_answer}}}),
       std::nullopt,
       {"POST " + PHONE_CODE + " 400", "POST " + DELIVER + " 400"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    json phones = {{{"id", 3}, {"number", "+49 1"}}};
    simulator sim(state(account("anna@example.com", "Geheim-123", "two_factor",
                                {{"options_answer", "html"}, {"trusted_phones", phones}}),
                        c.faults));
    scoped_env env("PINGOLO_SANDBOX_URL", sim.url());
    temp_dir dir;
    auto api = open(dir, "anna@example.com", "Geheim-123", session_purpose::sign_in);
    ASSERT_TRUE(api->send_text_code(0).sent);
    size_t mark = sim.requests().size();
    if (c.verdict) {
      EXPECT_EQ(api->verify_two_factor_code(c.code), *c.verdict);
      EXPECT_EQ(api->two_factor_required(), !*c.verdict);
    } else {
      try {
        api->verify_two_factor_code(c.code);
        ADD_FAILURE() << "no failure";
      } catch (const failure& e) {
        EXPECT_EQ(e.what(), LOCKED);
      }
    }
    EXPECT_EQ(requests_after(sim, mark), c.requests);
  }
}

// A 503 to a text or to the push refuses that request: no sign-in back-off
// is written, so once the session has ended, the next Find My run signs in
// again (with the trust token: no code) instead of answering throttled.
TEST(IcloudFlows, RefusedTextOrPushLeavesNoBackOff) {
  const std::string push_refused =
      "iCloud kann gerade keinen Code an Ihre Ger\u00E4te senden; bitte sp\u00E4ter erneut "
      "versuchen";
  struct {
    const char* name;
    json account;
    std::string notice;
    bool text_refused;  // the first number's text
  } cases[] = {
      {"a 503 to the text", {{"first_refuse", "busy"}}, "", true},
      {"a 503 to the push", {{"device_push", "busy"}}, push_refused, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    json first = {{"id", 3}, {"number", "+49 1"}};
    if (c.account.contains("first_refuse")) first["refuse"] = c.account["first_refuse"];
    json extra = {{"options_answer", "html"},
                  {"trusted_phones", {first, {{"id", 7}, {"number", "+49 2"}}}}};
    if (c.account.contains("device_push")) extra["device_push"] = c.account["device_push"];
    simulator sim(
        state(account("anna@example.com", "Geheim-123", "two_factor", extra), json::array(), 1.0));
    scoped_env env("PINGOLO_SANDBOX_URL", sim.url());
    temp_dir dir;
    auto api = open(dir, "anna@example.com", "Geheim-123", session_purpose::sign_in);
    EXPECT_EQ(api->text_offer().notice, c.notice);
    EXPECT_EQ(api->send_text_code(0).sent, !c.text_refused);
    if (c.text_refused) {
      EXPECT_TRUE(api->send_text_code(1).sent);
    }
    EXPECT_TRUE(api->verify_two_factor_code("135790"));
    api->check_session_saved();
    EXPECT_EQ(parse_json(session_bytes(dir))["throttled_until"], "");

    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    size_t sign_ins = count(sim, INIT);
    auto listing = open(dir, "anna@example.com", "Geheim-123", session_purpose::findmy);
    EXPECT_EQ(listing->device_service().size(), 2u);
    EXPECT_EQ(count(sim, INIT), sign_ins + 1);
  }
}

// Too many wrong codes: no code can be verified, so texting ends the sign-in.
TEST(IcloudFlows, LockedVerificationEndsTheSignIn) {
  json phones = {{{"id", 4}, {"number", "+49 1"}, {"refuse", "locked"}}};
  simulator sim(state(account("anna@example.com", "Geheim-123", "two_factor",
                              {{"options_answer", "html"}, {"trusted_phones", phones}})));
  scoped_env env("PINGOLO_SANDBOX_URL", sim.url());
  temp_dir dir;
  auto api = open(dir, "anna@example.com", "Geheim-123", session_purpose::sign_in);
  try {
    api->send_text_code(0);
    ADD_FAILURE() << "no failure";
  } catch (const failure& e) {
    EXPECT_STREQ(e.what(),
                 "Best\u00E4tigung vor\u00FCbergehend gesperrt: zu viele falsche Codes; bitte "
                 "sp\u00E4ter erneut anmelden");
  }
}

// A rejected password recorded while the clock ran ahead (a little, a day,
// ten years), set right since: the person's new sign-in clears the mark for
// the runs after it, whatever the stamps in the file say.
TEST(IcloudFlows, WhatThePersonSettlesOutweighsStampsAhead) {
  using namespace std::chrono;
  const long long second = 1'000'000;
  for (long long ahead : {5 * second, 86'400 * second, 3653LL * 86'400 * second}) {
    SCOPED_TRACE(std::to_string(ahead / second) + " s ahead");
    verified_session v(state(account("anna@example.com", "Geheim-123", "none")));
    std::string file = session_files(v.dir).at(0);
    json doc = parse_json(session_bytes(v.dir));
    long long now = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    doc["password_rejected"] = "yes";
    doc["received"]["password_rejected"] = now;
    for (auto& [name, stamp] : doc["received"].items())
      if (stamp.get<long long>() > 0) stamp = stamp.get<long long>() + ahead;
    for (auto& stamp : doc["cookies_received"]) stamp = stamp.get<long long>() + ahead;
    write_file_atomically(file, doc.dump(1));
    EXPECT_THROW(open(v.dir, "anna@example.com", "Geheim-123"), login_failed);

    EXPECT_FALSE(open(v.dir, "anna@example.com", "Geheim-123", session_purpose::sign_in)
                     ->two_factor_required());
    EXPECT_EQ(parse_json(session_bytes(v.dir))["password_rejected"], "");
    EXPECT_NO_THROW(open(v.dir, "anna@example.com", "Geheim-123"));
  }
}

}  // namespace
