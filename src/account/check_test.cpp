// `check` end to end: the sandbox binary against the local simulator, with
// the account in the real keyring.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "files.h"
#include "icloud/icloud.h"
#include "support.h"

namespace {

const char* const apple_id = "session-test@example.com";
// The capital letter matters: the wrong-password row of SignInOutcomes stores the same text with a
// small g.
const char* const password = "Geheim-123";

json sim_account(const std::string& verification) {
  simulated_account account{apple_id, password, verification};
  account.more = {
      {"protocol", "s2k"},        {"dsid", "1000000001"}, {"trusted_devices", json::array()},
      {"devices", json::array()}, {"user_info", nullptr}, {"iterations", 1000}};
  if (verification == "two_step")
    account.more["trusted_devices"] = json::array({{{"deviceType", "SMS"}, {"deviceId", "1"}}});
  return account;
}

json sim_state(const std::string& verification, json faults = json::array()) {
  return simulator_state{.accounts = {sim_account(verification)}, .faults = std::move(faults)};
}

TEST(Check, NoTrafficWithoutCredentials) {
  NEED_KEYRING();
  // One simulator serves all rows, so its connection count adds up over them; the first row that
  // connects fails, and so does each one after it.
  simulator sim(sim_state("none"));
  // The last two rows differ in what load_password answers, absent for a missing item and empty
  // text for an empty password. Both have to end as needs_auth.
  struct check_case {
    const char* name;
    std::optional<std::string> id_file;  // content of ~/.pingolo/apple_id
    std::optional<std::string> stored;   // password stored for that Apple ID
  } cases[] = {
      {"no Apple ID file", std::nullopt, std::nullopt},
      {"Apple ID file with white space only", " \n\t", std::nullopt},
      {"Apple ID without keychain item", "session-test-no-item@example.com", std::nullopt},
      {"empty password in the keychain", "session-test-empty@example.com", ""},
  };
  for (const auto& c : cases) {
    temp_dir home;
    // Reads id_file without a test, so a row that stores a password must also give an Apple ID.
    if (c.stored) save_account(home.path(), *c.id_file, *c.stored);
    // Written directly because save_apple_id would trim the white space that the second row is
    // about.
    if (c.id_file) {
      make_private_directories(home / ".pingolo");
      write_file_atomically(home / ".pingolo/apple_id", *c.id_file);
    }
    auto r = run_sandbox({"check"}, home.path(), sim);
    EXPECT_EQ(r.out, "needs_auth\n") << c.name << "\nstderr: " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
    // Counts connections, not requests, so a bare probe of the network that sends nothing is
    // caught as well.
    EXPECT_EQ(sim.connections(), 0) << c.name << ": network traffic before the credentials";
  }
}

TEST(Check, NoInternet) {
  NEED_KEYRING();
  temp_dir home;
  save_account(home.path(), apple_id, password);
  // Lives until the end of the test, so its port stays taken and no other program can start
  // answering there during the run.
  loopback_socket closed(false);
  run_options options;
  options.env = {{"PINGOLO_SANDBOX_URL", "http://127.0.0.1:" + std::to_string(closed.port())}};
  auto r = run_sandbox_program({"check"}, home.path(), options);
  EXPECT_EQ(r.out, "no_internet\n") << "stderr: " << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// These need the iCloud client: the network is up and a session is opened.
TEST(Check, SignInOutcomes) {
  NEED_KEYRING();
  json unavailable = json::array({{{"path", "/appleauth/auth/signin/init"},
                                   {"status", 503},
                                   {"body", "{\"serviceErrors\":[{\"code\":\"-1\"}]}"}}});
  struct check_case {
    const char* name;
    json state;
    std::string stored_password;
    std::string out;
  } cases[] = {
      {"account without verification", sim_state("none"), password, "ok\n"},
      {"two-factor session waiting for a code", sim_state("two_factor"), password, "needs_auth\n"},
      {"two-step session waiting for a code", sim_state("two_step"), password, "needs_auth\n"},
      {"wrong stored password", sim_state("none"), "geheim-123", "needs_auth\n"},
      // "Try later": a sign-in now would only be refused again.
      {"sign-ins refused for now", sim_state("none", unavailable), password, "needs_auth\n"},
  };
  for (const auto& c : cases) {
    temp_dir home;
    // A new simulator for each row, so the log examined below holds the connections of this one
    // run only.
    simulator sim(c.state);
    save_account(home.path(), apple_id, c.stored_password);
    auto r = run_sandbox({"check"}, home.path(), sim);
    EXPECT_EQ(r.out, c.out) << c.name << "\nstderr: " << r.err;
    EXPECT_EQ(r.status, 0) << c.name;
    // The probe runs beside the service connection, on a connection of its
    // own that carries no request.
    std::set<int> silent;
    // Collects each connection opened, then strikes out those that carried a request. With
    // connections 1, 2 and 3 and requests on 1 and 3, connection 2 is left as the probe.
    for (const auto& e : sim.log())
      if (e["event"] == "connect") silent.insert(e["conn"].get<int>());
    for (const auto& e : sim.requests()) silent.erase(e["conn"].get<int>());
    // None left would mean that the probe was skipped or its connection reused for requests; two
    // would mean another connection opened for nothing.
    EXPECT_EQ(silent.size(), 1u) << c.name;
  }
}

// Needs the iCloud client: a session verified once is resumed by `check`
// without a new sign-in.
TEST(Check, VerifiedSessionIsResumed) {
  NEED_KEYRING();
  temp_dir home;
  simulator sim(sim_state("two_factor"));
  save_account(home.path(), apple_id, password);

  // This run signs in but has no way to enter a code, so the answer stays needs_auth until the
  // block below verifies the session.
  EXPECT_EQ(run_sandbox({"check"}, home.path(), sim).out, "needs_auth\n") << "before the code";
  {
    // The client below runs inside the test process, not in the sandbox program, so the
    // simulator's address has to be in this process's own environment. The block ends that before
    // the next run.
    scoped_env url("PINGOLO_SANDBOX_URL", sim.url());
    // The same session folder that the sandbox program uses under this home; that is how the
    // second check finds the session verified here.
    auto api = open_icloud_api(apple_id, password, home / ".pingolo/session", true,
                               session_purpose::sign_in);
    ASSERT_TRUE(api->two_factor_required());
    ASSERT_TRUE(api->verify_two_factor_code("123456"));
  }
  // Taken after the first check and the verification, which both talk to the identity service, so
  // the comparison at the end sees only what the second check adds.
  size_t sign_ins = sim.requests("/appleauth").size();
  auto r = run_sandbox({"check"}, home.path(), sim);
  EXPECT_EQ(r.out, "ok\n") << "stderr: " << r.err;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sim.requests("/appleauth").size(), sign_ins) << "signed in again instead of resuming";
}

}  // namespace
