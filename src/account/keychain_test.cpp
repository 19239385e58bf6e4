// The password keychain against the real Secret Service (gnome-keyring under
// test/with-services), cross-checked with secret-tool as a user would see it.
#include "account/keychain.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support.h"

namespace {

// When a test below starts this binary again with PINGOLO_KEYCHAIN_PROBE set
// to an Apple ID, it saves and loads a password for it under whatever bus the
// test gave it, prints "present" or "absent", and exits before any test runs.
class keychain_probe : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* apple_id = std::getenv("PINGOLO_KEYCHAIN_PROBE");
    if (!apple_id) return;
    save_password(apple_id, "probe password");
    std::printf("%s\n", load_password(apple_id) ? "present" : "absent");
    std::fflush(stdout);
    std::_Exit(0);
  }
};
[[maybe_unused]] const auto* const probe_environment =
    ::testing::AddGlobalTestEnvironment(new keychain_probe);

struct probe_result {
  std::string answer;  // the probe's line; GoogleTest prints its own lines before it
  run_result run;
  double seconds;
};

// Runs the probe in a child without the session bus of this process; `bus`,
// when given, is the only bus it can find.
probe_result run_probe(const std::string& apple_id, const std::string& bus = "") {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw std::runtime_error("cannot find the test binary");
  self[n] = '\0';
  run_options opt;
  opt.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"};
  opt.env = {{"PINGOLO_KEYCHAIN_PROBE", apple_id}};
  if (!bus.empty()) opt.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus);
  opt.timeout_ms = 60000;
  auto start = std::chrono::steady_clock::now();
  run_result r = run_program({self, "--gtest_filter=KeychainWithoutService.*"}, opt);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::string out = r.out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return {out.substr(out.rfind('\n') + 1), r, took.count()};
}

TEST(KeychainWithoutService, NoBusGivesAbsentAtOnce) {
  auto p = run_probe("keychain-test-nobus@example.com");
  EXPECT_EQ(p.answer, "absent") << p.run.out << p.run.err;
  EXPECT_EQ(p.run.status, 0);
  EXPECT_LT(p.seconds, 5.0);
  // Neither failure passes in silence: one line each says why.
  EXPECT_NE(p.run.err.find("pingolo: Passwort konnte nicht gespeichert werden: "),
            std::string::npos)
      << p.run.err;
  EXPECT_NE(p.run.err.find("pingolo: Passwort konnte nicht gelesen werden: "), std::string::npos)
      << p.run.err;
}

// A bus socket that accepts connections and never says a word: without a
// deadline, connecting to it waits forever.
TEST(KeychainWithoutService, SilentBusGivesAbsentWithinTheLimit) {
  temp_dir dir;
  std::string path = dir / "bus";
  int fd = cloexec_socket(AF_UNIX, SOCK_STREAM);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  auto p = run_probe("keychain-test-silent@example.com", "unix:path=" + path);
  close(fd);
  EXPECT_EQ(p.answer, "absent") << p.run.out << p.run.err;
  EXPECT_EQ(p.run.status, 0);
  // One bounded wait for saving and one for loading.
  EXPECT_LT(p.seconds, 30.0);
  // The save waits out its own limit; the load may end sooner, with the
  // cancellation of the connection the save gave up on.
  EXPECT_NE(p.run.err.find("pingolo: Passwort konnte nicht gespeichert werden: keine Antwort des "
                           "Schlüsselbunds nach 10 s\n"),
            std::string::npos)
      << p.run.err;
  EXPECT_NE(p.run.err.find("pingolo: Passwort konnte nicht gelesen werden: "), std::string::npos)
      << p.run.err;
}

// Apple IDs of these tests only; every item they touch is cleared before and
// after, since the keyring lasts for the whole test run.
class Keychain : public ::testing::Test {
 protected:
  void SetUp() override { NEED_KEYRING(); }
  void TearDown() override {
    for (const auto& [service, account] : touched_) clear(service, account);
  }

  std::string apple_id(const std::string& name) {
    std::string id = "keychain-test-" + name + "@example.com";
    touch("Pingolo", id);
    return id;
  }
  void touch(const std::string& service, const std::string& account) {
    touched_.emplace_back(service, account);
    clear(service, account);
  }

  static void clear(const std::string& service, const std::string& account) {
    run_program({"secret-tool", "clear", "service", service, "account", account});
  }
  static void tool_store(const std::string& service, const std::string& account,
                         const std::string& password) {
    run_options opt;
    opt.input = password;
    auto r = run_program(
        {"secret-tool", "store", "--label=test", "service", service, "account", account}, opt);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // What secret-tool finds for the item: the password, or absent.
  static std::optional<std::string> tool_lookup(const std::string& account) {
    auto r = run_program({"secret-tool", "lookup", "service", "Pingolo", "account", account});
    if (r.status != 0) return std::nullopt;
    return r.out;
  }
  static int item_count(const std::string& account) {
    auto r =
        run_program({"secret-tool", "search", "--all", "service", "Pingolo", "account", account});
    std::string all = "\n" + r.out + r.err;
    int count = 0;
    for (size_t at = all.find("\n[/"); at != std::string::npos; at = all.find("\n[/", at + 1))
      ++count;
    return count;
  }

 private:
  std::vector<std::pair<std::string, std::string>> touched_;
};

struct password_case {
  const char* name;
  std::string password;
};

TEST_F(Keychain, PasswordComesBackByteForByte) {
  const password_case cases[] = {
      {"plain", "correct horse"},
      {"spaces at both ends", "  pass word  "},
      {"line end at the end", "password\n"},
      {"tab and line end at the start", "\t\npassword"},
      {"non-ASCII", "P\u00E4\u00DFw\u00F6rt \u5BC6\u7801 \U0001F511"},
      {"no-break space at the end", "password\u00A0"},
      {"NUL inside", std::string("pass\0word", 9)},
      {"not UTF-8", "pass\xFF\xFEword"},
      {"long", std::string(20000, 'x') + "end"},
      {"empty", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = apple_id("bytes-" + std::to_string(n++));
    save_password(id, c.password);
    std::optional<std::string> loaded = load_password(id);
    ASSERT_TRUE(loaded.has_value()) << c.name;
    EXPECT_EQ(*loaded, c.password) << c.name;
    EXPECT_EQ(item_count(id), 1) << c.name;
  }
}

TEST_F(Keychain, SavingAgainReplacesThePasswordInPlace) {
  std::string id = apple_id("twice");
  save_password(id, "first password");
  save_password(id, "second");
  EXPECT_EQ(load_password(id), "second");
  EXPECT_EQ(tool_lookup(id), "second");
  EXPECT_EQ(item_count(id), 1);
}

TEST_F(Keychain, ItemsOfSecretToolAreSharedBothWays) {
  std::string id = apple_id("tool");
  tool_store("Pingolo", id, " stored by the tool ");
  EXPECT_EQ(load_password(id), " stored by the tool ");

  // Our item would differ from the tool's in its schema name; saving must
  // still replace the tool's password rather than add a second item.
  save_password(id, "stored by us \u00E4");
  EXPECT_EQ(load_password(id), "stored by us \u00E4");
  EXPECT_EQ(tool_lookup(id), "stored by us \u00E4");
  EXPECT_EQ(item_count(id), 1);

  std::string fresh = apple_id("tool-reads-ours");
  save_password(fresh, "ours");
  EXPECT_EQ(tool_lookup(fresh), "ours");
}

TEST_F(Keychain, EachAppleIdReadsItsOwnPassword) {
  std::string first = apple_id("first");
  std::string second = apple_id("second");
  save_password(first, "password one");
  save_password(second, "password two");
  EXPECT_EQ(load_password(first), "password one");
  EXPECT_EQ(load_password(second), "password two");
  save_password(first, "password one, new");
  EXPECT_EQ(load_password(second), "password two");
}

struct absent_case {
  const char* name;
  std::string apple_id;
};

TEST_F(Keychain, NoMatchingItemGivesAbsent) {
  std::string id = apple_id("absent");
  std::string neighbour = apple_id("absent-neighbour");
  // Items that a lookup naming only one of the two attributes would find.
  save_password(neighbour, "neighbour's password");
  touch("Other", id);
  tool_store("Other", id, "another service's password");

  const absent_case cases[] = {
      {"no item for the ID, another ID's under the service", id},
      {"unknown ID", "keychain-test-never-saved@example.com"},
      {"empty ID", ""},
      {"ID cut by a NUL", neighbour + std::string("\0tail", 5)},
      {"ID that is not UTF-8", "keychain-test-\xFF@example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_password(c.apple_id), std::nullopt) << c.name;
}

}  // namespace
