// The reachability probe on loopback sockets, and `check` end to end: the
// sandbox binary against the local simulator, with the account in the real
// keyring.
#include "account/probe.h"
#include "icloud/icloud.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "files.h"
#include "support.h"

namespace {

// A TCP socket on 127.0.0.1 and a free port. Without listen() the port is
// held but refuses connections, so nothing else can take it meanwhile.
class loopback_socket {
 public:
  explicit loopback_socket(bool listening, int backlog = 16) {
    fd_ = cloexec_socket(AF_INET, SOCK_STREAM, true);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
        (listening && listen(fd_, backlog) != 0))
      throw std::runtime_error("loopback socket failed");
    port_ = ntohs(addr.sin_port);
  }
  ~loopback_socket() { close(fd_); }
  loopback_socket(const loopback_socket&) = delete;
  loopback_socket& operator=(const loopback_socket&) = delete;

  int port() const { return port_; }
  // The next connection waiting to be accepted, or -1 when there is none.
  int accept_waiting() const {
    int fd = accept(fd_, nullptr, nullptr);
    if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Opens connections to `port` that are never accepted, until the listener's
// queue is full and it ignores further attempts.
std::vector<int> fill_queue(int port) {
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    int fd = cloexec_socket(AF_INET, SOCK_STREAM, true);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fds.push_back(fd);
  }
  usleep(100 * 1000);
  return fds;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(Probe, EndpointsInOrder) {
  loopback_socket open_a(true), open_b(true), closed(false);
  struct probe_case {
    const char* name;
    std::vector<probe_endpoint> endpoints;
    bool reachable;
    int connections_a, connections_b;  // connections the probe left on each listener
  } cases[] = {
      {"first endpoint answers: the second is not tried",
       {{"127.0.0.1", open_a.port()}, {"127.0.0.1", open_b.port()}},
       true,
       1,
       0},
      {"first refuses, second answers",
       {{"127.0.0.1", closed.port()}, {"127.0.0.1", open_b.port()}},
       true,
       0,
       1},
      {"host name resolved to the listening address", {{"localhost", open_a.port()}}, true, 1, 0},
      {"both refuse", {{"localhost", closed.port()}, {"127.0.0.1", closed.port()}}, false, 0, 0},
      {"no endpoints", {}, false, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probe_endpoints(c.endpoints, 3000), c.reachable) << c.name;
    for (auto [listener, want] :
         {std::pair{&open_a, c.connections_a}, {&open_b, c.connections_b}}) {
      int got = 0;
      for (int fd; (fd = listener->accept_waiting()) >= 0; ++got) {
        // Closed by the probe without a byte sent: the stream ends at once.
        char byte;
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 2000), 1) << c.name << ": the probe kept the connection open";
        EXPECT_EQ(read(fd, &byte, 1), 0) << c.name << ": the probe sent data";
        close(fd);
      }
      EXPECT_EQ(got, want) << c.name;
    }
  }
}

TEST(Probe, ConnectTimeoutPerEndpoint) {
  // A listener whose queue is full drops new connection attempts, as an
  // unreachable host does: each endpoint must give up after the timeout.
  loopback_socket stuck(true, 0);
  auto fillers = fill_queue(stuck.port());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_endpoints({{"127.0.0.1", stuck.port()}, {"127.0.0.1", stuck.port()}}, 300));
  double took = seconds_since(start);
  EXPECT_GE(took, 0.55) << "both endpoints must get their own timeout";
  EXPECT_LT(took, 2.0) << "the connect timeout was not kept";
  for (int fd : fillers) close(fd);
}

TEST(Probe, HasInternetUsesTheSandboxEndpoints) {
  loopback_socket listening(true), closed(false);
  {
    scoped_env url("PINGOLO_SANDBOX_URL", "http://127.0.0.1:" + std::to_string(listening.port()));
    EXPECT_TRUE(has_internet());
  }
  {
    scoped_env url("PINGOLO_SANDBOX_URL", "http://127.0.0.1:" + std::to_string(closed.port()));
    EXPECT_FALSE(has_internet());
  }
}

// --- check, end to end -----------------------------------------------------

const char* const apple_id = "session-test@example.com";
const char* const password = "Geheim-123";

json sim_account(const std::string& verification) {
  simulated_account account{apple_id, password, verification};
  account.more = {{"protocol", "s2k"},
                  {"dsid", "1000000001"},
                  {"trusted_devices", json::array()},
                  {"devices", json::array()},
                  {"user_info", nullptr},
                  {"iterations", 1000}};
  if (verification == "two_step")
    account.more["trusted_devices"] = json::array({{{"deviceType", "SMS"}, {"deviceId", "1"}}});
  return account;
}

json sim_state(const std::string& verification, json faults = json::array()) {
  return simulator_state{.accounts = {sim_account(verification)}, .faults = std::move(faults)};
}

TEST(Check, NoTrafficWithoutCredentials) {
  if (!have_keyring()) GTEST_SKIP() << "needs test/with-services";
  simulator sim(sim_state("none"));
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
    if (c.stored) save_account(home.path(), *c.id_file, *c.stored);
    if (c.id_file) {
      make_private_directories(home / ".pingolo");
      write_file_atomically(home / ".pingolo/apple_id", *c.id_file);
    }
    auto r = run_sandbox({"check"}, home.path(), sim);
    EXPECT_EQ(r.out, "needs_auth\n") << c.name << "\nstderr: " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(sim.connections(), 0) << c.name << ": network traffic before the credentials";
  }
}

TEST(Check, NoInternet) {
  if (!have_keyring()) GTEST_SKIP() << "needs test/with-services";
  temp_dir home;
  save_account(home.path(), apple_id, password);
  loopback_socket closed(false);
  run_options options;
  options.env = {{"PINGOLO_SANDBOX_URL", "http://127.0.0.1:" + std::to_string(closed.port())}};
  auto r = run_sandbox_program({"check"}, home.path(), options);
  EXPECT_EQ(r.out, "no_internet\n") << "stderr: " << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// These need the iCloud client: the probe passes and a session is opened.
TEST(Check, SignInOutcomes) {
  if (!have_keyring()) GTEST_SKIP() << "needs test/with-services";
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
    simulator sim(c.state);
    save_account(home.path(), apple_id, c.stored_password);
    auto r = run_sandbox({"check"}, home.path(), sim);
    EXPECT_EQ(r.out, c.out) << c.name << "\nstderr: " << r.err;
    EXPECT_EQ(r.status, 0) << c.name;
    // The probe comes first, on a connection of its own that carries no request.
    auto log = sim.log();
    ASSERT_FALSE(log.empty()) << c.name;
    EXPECT_EQ(log[0], json({{"event", "connect"}, {"conn", 1}, {"server", "main"}})) << c.name;
    for (const auto& e : sim.requests()) EXPECT_NE(e["conn"], 1) << c.name;
  }
}

// Needs the iCloud client: a session verified once is resumed by `check`
// without a new sign-in.
TEST(Check, VerifiedSessionIsResumed) {
  if (!have_keyring()) GTEST_SKIP() << "needs test/with-services";
  temp_dir home;
  simulator sim(sim_state("two_factor"));
  save_account(home.path(), apple_id, password);

  EXPECT_EQ(run_sandbox({"check"}, home.path(), sim).out, "needs_auth\n") << "before the code";
  {
    scoped_env url("PINGOLO_SANDBOX_URL", sim.url());
    auto api = open_icloud_api(apple_id, password, home / ".pingolo/session", true,
                               session_purpose::sign_in);
    ASSERT_TRUE(api->two_factor_required());
    ASSERT_TRUE(api->verify_two_factor_code("123456"));
  }
  size_t sign_ins = sim.requests("/appleauth").size();
  auto r = run_sandbox({"check"}, home.path(), sim);
  EXPECT_EQ(r.out, "ok\n") << "stderr: " << r.err;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sim.requests("/appleauth").size(), sign_ins) << "signed in again instead of resuming";
}

}  // namespace
