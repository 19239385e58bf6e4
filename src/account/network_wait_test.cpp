// How `check`, `list` and `play` meet the network, end to end: the
// reachability probe runs beside the connection to the service, so a saved
// session costs one connection wait; and when the service can't be reached
// each command answers as it did when the probe came first, in no more time.
// The sandbox runs with test/connect_delay preloaded, which also keeps every
// connection and name look-up on this machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "icloud/session_store.h"
#include "support.h"

namespace {

const char* const apple_id = "anna@example.com";
const char* const password = "Anna pw 1";

json anna_state() {
  simulated_account anna{apple_id, password};
  anna.more = parse_json(R"({"dsid": "100", "devices": [
     {"id": "d1", "name": "Annas iPhone", "deviceDisplayName": "iPhone 15",
      "deviceClass": "iPhone", "batteryLevel": 0.5, "deviceStatus": "200",
      "features": {"SND": true}}],
   "user_info": {"membersInfo": {"100": {"fullName": "Anna Berg"}}}})");
  return simulator_state{.accounts = {anna}};
}

const std::string anna_list =
    R"([{"id": "d1", "name": "Annas iPhone", "model": "iPhone 15", "deviceClass": "iPhone", )"
    R"("owner": "Ich", "canPlaySound": true, "battery": 0.5}])";

// The sandbox's options with test/connect_delay preloaded: every TCP connect
// waits `delay_ms`, each wait logged to `log`.
run_options preloaded(run_options options, long delay_ms = 0, const std::string& log = "") {
  options.env.emplace_back("LD_PRELOAD", CONNECT_DELAY_SO);
  options.env.emplace_back("CONNECT_DELAY_MS", std::to_string(delay_ms));
  options.env.emplace_back("CONNECT_DELAY_LOG", log);
  // Under AddressSanitizer its runtime would insist on coming first.
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env.emplace_back(
      "ASAN_OPTIONS",
      std::string(asan && *asan ? asan + std::string(":") : "") + "verify_asan_link_order=0");
  return options;
}

// The time the run spent waiting for connections, in waits of `delay_ms`:
// waits side by side count once, waits one after another each.
long connection_waits(const std::string& log, long delay_ms) {
  std::vector<std::pair<long long, long long>> waits;
  std::ifstream in(log);
  for (long long start, end; in >> start >> end;) waits.emplace_back(start, end);
  std::sort(waits.begin(), waits.end());
  long long covered = 0, reach = 0;
  for (auto [start, end] : waits) {
    start = std::max(start, reach);
    if (end > start) covered += end - start;
    reach = std::max(reach, end);
  }
  return std::lround(static_cast<double>(covered) / (delay_ms * 1000.0));
}

TEST(NetworkWait, SavedSessionWaitsForOneConnection) {
  NEED_KEYRING();
  simulator sim(anna_state());
  temp_dir home;
  save_account(home.path(), apple_id, password);
  // Signs in and saves the session, as the first run on a Mac does.
  ASSERT_EQ(run_sandbox({"list"}, home.path(), sim).out, anna_list + "\n");

  const long delay_ms = 500;
  struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"check"}, "ok\n"},
      {{"list"}, anna_list + "\n"},
      {{"play", "d1"}, "ok\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    temp_dir logs;
    auto r = run_sandbox(c.args, home.path(), sim, preloaded({}, delay_ms, logs / "waits"));
    EXPECT_EQ(r.out, c.out) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // Two would be the probe's connection waited for before the service's.
    EXPECT_EQ(connection_waits(logs / "waits", delay_ms), 1);
  }
}

// A verified session as `list` saves it, for an account of iCloud in China
// mainland whose setup service and Find My are at `service`: so `check`,
// `list` and `play` all ask `service` first, while the probe and the
// identity service stay at PINGOLO_SANDBOX_URL. One that `waits` for a code
// answers `list` and `play` from the file, without a request.
void save_session_served_from(const temp_dir& home, const std::string& service, bool waits) {
  save_account(home.path(), apple_id, password);
  saved_session s;
  s.session_token = "session-token";
  s.trust_token = "trust-token";
  s.client_id = "auth-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  s.region = "cn";
  s.account_record = json{{"dsInfo", {{"dsid", "100"}, {"hsaVersion", 2}}},
                          {"hsaChallengeRequired", waits},
                          {"hsaTrustedBrowser", true},
                          {"webservices", {{"findme", {{"url", service}}}}}}
                         .dump();
  save_session(session_file(home / ".pingolo/session", apple_id), s);
}

// A listener that never accepts: connecting to it times out.
struct stuck_listener {
  loopback_socket socket{true, 0};
  std::vector<int> fillers = fill_queue(socket.port());
  ~stuck_listener() {
    for (int fd : fillers) close(fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(socket.port()); }
};

struct unreachable_case {
  const char* name;
  std::string service;  // where the saved session sends the first request
  std::string network;  // PINGOLO_SANDBOX_URL: the probe's endpoints
  std::string check, list, play;
  double seconds;               // each command answers within this
  bool waits_for_code = false;  // the saved session
};

// Runs check, list and play for each case; curl's "after N ms" is not
// compared.
void expect_answers(const std::vector<unreachable_case>& cases) {
  for (const auto& c : cases) {
    for (auto [args, out] : {std::pair{std::vector<std::string>{"check"}, c.check},
                             {{"list"}, c.list},
                             {{"play", "d1"}, c.play}}) {
      SCOPED_TRACE(std::string(c.name) + ": " + args[0]);
      temp_dir home;
      save_session_served_from(home, c.service, c.waits_for_code);
      run_options options;
      options.env = {{"PINGOLO_SANDBOX_URL", c.network},
                     {"PINGOLO_SANDBOX_CN_URL", c.service},
                     {"PINGOLO_SANDBOX_TIMEOUT_MS", "10000"}};
      auto start = std::chrono::steady_clock::now();
      auto r = run_sandbox_program(args, home.path(), preloaded(options));
      double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      EXPECT_EQ(std::regex_replace(r.out, std::regex(" after [0-9]+ ms"), " after N ms"), out);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
      EXPECT_LT(took, c.seconds);
    }
  }
}

// The network is up (the probe's endpoints answer); the service is not: each
// command gives the service's own failure, as when the probe came first.
TEST(NetworkWait, UnreachableServiceGivesItsOwnFailure) {
  NEED_KEYRING();
  simulator network(anna_state());
  loopback_socket closed(false);
  stuck_listener stuck;
  std::string refused = "http://127.0.0.1:" + std::to_string(closed.port());
  std::string failed_to_connect = "iCloud nicht erreichbar: Failed to connect to 127.0.0.1 port " +
                                  std::to_string(closed.port()) +
                                  " after N ms: Couldn't connect to server";
  std::string unresolved = "iCloud nicht erreichbar: Could not resolve host: nowhere.invalid";
  std::string timeout = "Zeit\u00fcberschreitung beim Abruf der Ger\u00e4te";
  expect_answers({
      {"name not resolved", "http://nowhere.invalid:443", network.url(), "needs_auth\n",
       "{\"error\": \"" + unresolved + "\"}\n", "error:" + unresolved + "\n", 2},
      {"refused", refused, network.url(), "needs_auth\n",
       "{\"error\": \"" + failed_to_connect + "\"}\n", "error:" + failed_to_connect + "\n", 2},
      {"refused, session waiting for a code", refused, network.url(), "needs_auth\n",
       "{\"error\": \"needs_auth\"}\n", "error:needs_auth\n", 2, true},
      // The sandbox's connect timeout is 3 s.
      {"timed out", stuck.url(), network.url(), "needs_auth\n",
       "{\"error\": \"" + timeout + "\"}\n", "error:" + timeout + "\n", 4},
  });
}

// Both probe endpoints fail and the service can't be reached: "no_internet",
// as when the probe came first. At once when everything refuses; a service
// connection that times out is not cut short by the probe's verdict (it
// might still get through), so the answer comes after the later of its
// 3-second connect timeout and the probe's 3-second connect bound each.
TEST(NetworkWait, NetworkDownAnswersNoInternetInTheProbesTime) {
  NEED_KEYRING();
  loopback_socket closed(false);
  stuck_listener stuck, stuck_service;
  std::string refused = "http://127.0.0.1:" + std::to_string(closed.port());
  auto down = [](const char* name, std::string service, std::string network, double seconds,
                 bool waits_for_code = false) {
    return unreachable_case{name,
                            std::move(service),
                            std::move(network),
                            "no_internet\n",
                            "{\"error\": \"no_internet\"}\n",
                            "error:no_internet\n",
                            seconds,
                            waits_for_code};
  };
  expect_answers({
      down("name not resolved, probe refused", "http://nowhere.invalid:443", refused, 1.5),
      down("refused, probe refused", refused, refused, 1.5),
      // `list` and `play` would answer from the file, without a request.
      down("session waiting for a code, probe refused", refused, refused, 1.5, true),
      down("timed out, probe refused", stuck_service.url(), refused, 4),
      down("timed out, probe timed out", stuck_service.url(), stuck.url(), 7),
  });
}

// The probe's endpoints refuse (a firewall, a proxy) while the service is
// reached: the connection that gets through decides, so every run gives the
// same answer, however the probe's thread and the command's meet. A China
// mainland account: its setup service and Find My are off the probe's port.
TEST(NetworkWait, ProbeRefusedServiceReachedAnswersTheSameEveryRun) {
  NEED_KEYRING();
  json state = anna_state();
  state["accounts"][0]["region"] = "CN";
  simulator sim(state);
  temp_dir home;
  save_account(home.path(), apple_id, password);
  run_options sign_in;
  sign_in.env = {{"PINGOLO_SANDBOX_CN_URL", sim.cn_url()}};
  ASSERT_EQ(run_sandbox({"list"}, home.path(), sim, sign_in).out, anna_list + "\n");

  loopback_socket closed(false);
  run_options options;
  options.env = {{"PINGOLO_SANDBOX_URL", "http://127.0.0.1:" + std::to_string(closed.port())},
                 {"PINGOLO_SANDBOX_CN_URL", sim.cn_url()}};
  struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"check"}, "ok\n"},
      {{"list"}, anna_list + "\n"},
      {{"play", "d1"}, "ok\n"},
  };
  for (const auto& c : cases)
    for (int run = 1; run <= 20; ++run) {
      SCOPED_TRACE(c.args[0] + ", run " + std::to_string(run));
      auto r = run_sandbox_program(c.args, home.path(), preloaded(options));
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
    }
}

}  // namespace
