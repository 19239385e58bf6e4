// `auth_interactive` end to end: pingolo-sandbox runs as its own process
// against the simulator, a person types into its windows (xdotool) and the
// code arrives on the clipboard (xclip); then `check` runs as a new process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "files.h"
#include "gui_driver.h"
#include "icloud/session_store.h"
#include "support.h"

namespace {

const char login_title[] = "Pingolo \u2013 Anmelden";
const char code_title[] = "Pingolo \u2013 Best\u00E4tigung";

const char anna[] = "anna@example.com";
const char annas_password[] = "Geheim-123";

#define NEED_SERVICES() \
  NEED_DISPLAY();        \
  NEED_KEYRING()

json account(const std::string& verification, json extra = json::object()) {
  return simulated_account{anna, annas_password, verification, "123456", std::move(extra)};
}

json state_of(const json& account, json faults = json::array()) {
  return simulator_state{.accounts = {account}, .faults = std::move(faults)};
}

// What the person does in the windows of one run.
struct person {
  std::vector<std::string> login_keys = {"type:anna@example.com", "Tab", "type:Geheim-123",
                                         "Return"};
  std::string clipboard_before;        // on the clipboard from the start (nothing when empty)
  std::string copied_while_waiting;    // copied once the waiting window shows
  bool code_dialog = true;             // expects the code dialog to show
  std::string code_on_clipboard;       // copied once it shows (nothing when empty)
  std::vector<std::string> code_keys;  // pressed in it
  std::string screens;                 // screenshot names start with this when set
};

run_result run_auth(const std::string& url, const std::string& home, const person& p,
                    bool honour_file_modes = false,
                    const std::vector<std::pair<std::string, std::string>>& env = {}) {
  run_options options;
  options.env = {{"HOME", home}, {"PINGOLO_SANDBOX_URL", url}};
  options.env.insert(options.env.end(), env.begin(), env.end());
  std::vector<std::string> argv = {PINGOLO_SANDBOX_BIN, "auth_interactive"};
  std::optional<gui::clipboard> before, while_waiting, clip;
  if (!p.clipboard_before.empty()) before.emplace(p.clipboard_before);
  background_program app(honour_file_modes ? file_modes_honoured(argv) : argv, options);
  std::string login = gui::find_window(login_title);
  EXPECT_FALSE(login.empty()) << "no login dialog";
  if (!login.empty()) gui::keyboard(login, p.login_keys);
  if (!p.screens.empty() || !p.copied_while_waiting.empty()) {
    std::string waiting = gui::find_window("Pingolo");
    EXPECT_FALSE(waiting.empty()) << "no waiting window while signing in";
    if (!waiting.empty() && !p.screens.empty()) {
      gui::expect_placed(waiting, "waiting window");
      gui::screenshot(waiting, p.screens + "_opening");
    }
    if (!p.copied_while_waiting.empty()) while_waiting.emplace(p.copied_while_waiting);
  }
  if (p.code_dialog) {
    std::string code = gui::find_window(code_title);
    EXPECT_FALSE(code.empty()) << "no code dialog";
    if (!code.empty()) {
      if (!p.code_on_clipboard.empty()) clip.emplace(p.code_on_clipboard);
      gui::keyboard(code, p.code_keys);
    }
    if (!p.screens.empty()) {
      std::string waiting = gui::find_window("Pingolo");
      EXPECT_FALSE(waiting.empty()) << "no waiting window while verifying";
      if (!waiting.empty()) gui::screenshot(waiting, p.screens + "_verifying");
    }
  }
  EXPECT_TRUE(app.wait(30000)) << "auth_interactive did not end";
  return app.finish();
}

std::optional<std::string> keychain_password(const std::string& apple_id) {
  auto r = run_program({"secret-tool", "lookup", "service", "Pingolo", "account", apple_id});
  if (r.status != 0) return std::nullopt;
  return r.out;
}

std::optional<std::string> saved_apple_id(const temp_dir& home) {
  return read_file(home / ".pingolo/apple_id");
}

TEST(AuthInteractive, LoginDialogCancelledLeavesTheSavedAccountAlone) {
  NEED_SERVICES();
  struct cancel_case {
    const char* name;
    std::vector<std::string> keys;
  };
  // The saved ID is filled in and the focus is in the password field.
  const cancel_case cases[] = {
      {"Escape after typing", {"type:anderes-passwort", "Escape"}},
      {"empty password confirmed", {"Return"}},
      {"Apple ID emptied and confirmed",
       {"shift+Tab", "ctrl+slash", "BackSpace", "Tab", "type:x", "Return"}},
  };
  for (const auto& c : cases) {
    temp_dir home;
    simulator sim(state_of(account("two_factor")));
    save_account(home.path(), anna, "altes-passwort");
    person p;
    p.login_keys = c.keys;
    p.code_dialog = false;
    auto r = run_auth(sim.url(), home.path(), p);
    EXPECT_EQ(r.out, "error:Abgebrochen\n") << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(saved_apple_id(home), anna) << c.name;
    EXPECT_EQ(keychain_password(anna), "altes-passwort") << c.name;
    EXPECT_EQ(sim.connections(), 0) << c.name;
  }
}

// The typed Apple ID can't be stored: an unhandled failure, before any
// sign-in, and the read-only file keeps what it held.
TEST(AuthInteractive, ReadOnlyAppleIdFileEndsWithStatusOne) {
  NEED_SERVICES();
  temp_dir home;
  simulator sim(state_of(account("none")));
  save_account(home.path(), "alt@example.com", "altes-passwort");
  std::string id_file = home / ".pingolo/apple_id";
  ASSERT_EQ(chmod(id_file.c_str(), 0444), 0);
  person p;
  p.login_keys = {"shift+Tab", "ctrl+slash", "BackSpace", "type:anna@example.com", "Tab",
                  "type:Geheim-123", "Return"};
  p.code_dialog = false;
  auto r = run_auth(sim.url(), home.path(), p, true);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "pingolo: Datei " + id_file + " kann nicht geschrieben werden: Permission denied\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(saved_apple_id(home), "alt@example.com");
  EXPECT_EQ(sim.connections(), 0);
}

TEST(AuthInteractive, TwoFactorCodeOnTheSameSession) {
  NEED_SERVICES();
  struct code_case {
    const char* name;
    json faults;
    std::string clip;
    std::vector<std::string> keys;
    std::string out;
    std::string check_after;
    std::string screens;
    int verify_status = 409;  // the service's answer to a right code; 409 is today's
  };
  // Slow answers keep the waiting windows up long enough to photograph them.
  const json slow = {{{"path", "/appleauth/auth/signin/init"}, {"delay_ms", 1500}},
                     {{"path", "/appleauth/auth/2sv/trust"}, {"delay_ms", 1500}}};
  const code_case cases[] = {
      {"code copied on the phone", slow, "123456", {}, "ok\n", "ok\n", "flow"},
      {"right code, the older 204 answer", json::array(), "123456", {}, "ok\n", "ok\n", "", 204},
      // The dialog opens anyway; the code the user got elsewhere is not this
      // sign-in's in the simulator, so it is refused.
      {"code delivery refused",
       {{{"path", "/appleauth/auth/verify/trusteddevice/securitycode"},
         {"status", 503},
         {"times", 1}}},
       "123456",
       {},
       "error:Ung\u00FCltiger Code\n",
       "needs_auth\n",
       ""},
      {"wrong code copied",
       json::array(),
       "654321",
       {},
       "error:Ung\u00FCltiger Code\n",
       "needs_auth\n",
       ""},
      {"code dialog cancelled",
       json::array(),
       "",
       {"Escape"},
       "error:Abgebrochen\n",
       "needs_auth\n",
       ""},
      {"code dialog confirmed empty",
       json::array(),
       "",
       {"Return"},
       "error:Abgebrochen\n",
       "needs_auth\n",
       ""},
      {"service fails while verifying",
       {{{"path", "/appleauth/auth/2sv/trust"}, {"status", 500}, {"body", "kaputt"}}},
       "123456",
       {},
       "error:Unerwartete Antwort von iCloud (HTTP 500)\n",
       "needs_auth\n",
       ""},
  };
  for (const auto& c : cases) {
    temp_dir home;
    simulator sim(state_of(account("two_factor", {{"verify_status", c.verify_status}}), c.faults));
    person p;
    p.code_on_clipboard = c.clip;
    p.code_keys = c.keys;
    p.screens = c.screens;
    auto r = run_auth(sim.url(), home.path(), p);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    // One sign-in: the code was verified where it was asked for.
    EXPECT_EQ(sim.requests("/appleauth/auth/signin/complete").size(), 1u) << c.name;
    EXPECT_EQ(saved_apple_id(home), anna) << c.name;
    EXPECT_EQ(keychain_password(anna), annas_password) << c.name;
    auto check = run_sandbox({"check"}, home.path(), sim);
    EXPECT_EQ(check.out, c.check_after) << c.name;
  }
}

// The clipboard keeps what was copied last: a code from an earlier try must
// not be sent as this sign-in's, while one copied after the login is.
TEST(AuthInteractive, OnlyACodeCopiedAfterTheLoginIsTaken) {
  NEED_SERVICES();
  struct clip_case {
    const char* name;
    std::string before, while_waiting, in_window;
    std::vector<std::string> keys;
  };
  const clip_case cases[] = {
      {"an earlier code stays on the clipboard; the user types the new one",
       "654321", "", "", {"type:123456", "Return"}},
      {"the code copied while the waiting window shows", "654321", "123456", "", {}},
      {"an earlier code, then the new one copied in the code window", "654321", "", "123456", {}},
  };
  // A slow sign-in keeps the waiting window up while the code is copied.
  const json slow = {{{"path", "/appleauth/auth/signin/init"}, {"delay_ms", 1500}}};
  for (const auto& c : cases) {
    temp_dir home;
    simulator sim(state_of(account("two_factor"), slow));
    person p;
    p.clipboard_before = c.before;
    p.copied_while_waiting = c.while_waiting;
    p.code_on_clipboard = c.in_window;
    p.code_keys = c.keys;
    auto r = run_auth(sim.url(), home.path(), p);
    EXPECT_EQ(r.out, "ok\n") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    size_t verifications = 0;
    for (const auto& request : sim.requests("/appleauth/auth/verify/trusteddevice/securitycode"))
      if (request["method"] == "POST") ++verifications;
    EXPECT_EQ(verifications, 1u) << c.name;
    EXPECT_EQ(run_sandbox({"check"}, home.path(), sim).out, "ok\n") << c.name;
  }
}

TEST(AuthInteractive, TwoStepCodeSentToTheFirstTrustedDevice) {
  NEED_SERVICES();
  struct two_step_case {
    const char* name;
    json devices;
    size_t codes_sent;
  };
  const json phones = {{{"deviceType", "SMS"}, {"phoneNumber", "********42"}, {"deviceId", "1"}},
                       {{"deviceType", "SMS"}, {"phoneNumber", "********77"}, {"deviceId", "2"}}};
  const two_step_case cases[] = {
      {"two trusted devices", phones, 1},
      {"no trusted device: nothing sent, verified with an empty record", json::array(), 0},
  };
  for (const auto& c : cases) {
    temp_dir home;
    simulator sim(state_of(account("two_step", {{"trusted_devices", c.devices}})));
    person p;
    p.code_on_clipboard = "123456";
    auto r = run_auth(sim.url(), home.path(), p);
    EXPECT_EQ(r.out, "ok\n") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(sim.requests("/setup/ws/1/sendVerificationCode").size(), c.codes_sent) << c.name;
    EXPECT_EQ(sim.requests("/setup/ws/1/validateVerificationCode").size(), 1u) << c.name;
    EXPECT_EQ(run_sandbox({"check"}, home.path(), sim).out, "ok\n") << c.name;
  }
}

TEST(AuthInteractive, OpeningTheSessionWithoutCode) {
  NEED_SERVICES();
  struct open_case {
    const char* name;
    json account;
    json faults;
    bool simulator_down;
    std::vector<std::string> login_keys;
    std::string out;
    std::string saved_region = "";  // of a session saved before
    bool session_locked = false;    // by another process, for longer than the step has
    bool library_blocks = false;    // libcurl found by the loader is a FIFO
    std::string err = "";
  };
  const std::vector<std::string> typed = {"type:anna@example.com", "Tab", "type:Geheim-123",
                                          "Return"};
  const std::vector<std::string> wrong = {"type:anna@example.com", "Tab", "type:falsch", "Return"};
  const std::string not_saved =
      "Sitzung konnte nicht gespeichert werden: Sitzung ist von einem anderen Aufruf gesperrt";
  const open_case cases[] = {
      {"account needs no verification", account("none"), json::array(), false, typed, "ok\n"},
      {"simulator down", account("two_factor"), json::array(), true, typed, "error:no_internet\n"},
      {"wrong password", account("two_factor"), json::array(), false, wrong,
       "error:Falsches Passwort oder unbekannte Apple-ID\n"},
      {"sign-ins refused for now",
       account("two_factor"),
       {{{"path", "/appleauth/auth/signin/init"}, {"status", 503}, {"body", "busy"}}},
       false,
       typed,
       "error:iCloud lehnt Anmeldungen gerade ab; bitte sp\u00E4ter erneut versuchen\n"},
      {"service error",
       account("two_factor"),
       {{{"path", "/appleauth/auth/signin/init"}, {"status", 500}, {"body", "busy"}}},
       false,
       typed,
       "error:Unerwartete Antwort von iCloud (HTTP 500)\n"},
      // No code will ever come: no code window, no code asked for.
      {"account with security keys",
       account("two_factor", {{"second_factor", "security_key"}, {"key_names", {"YubiKey 5C"}}}),
       json::array(),
       false,
       typed,
       "error:Diese Apple-ID verlangt einen Sicherheitsschl\u00FCssel (YubiKey 5C); Pingolo kann "
       "sich damit nicht anmelden\n"},
      // The account has left China (or the region was saved wrongly).
      {"saved region China, account international", account("none"), json::array(), false, typed,
       "ok\n", "cn"},
      // The sign-in worked, but later runs would not find it.
      {"session folder locked by another process", account("none"), json::array(), false, typed,
       "error:" + not_saved + "\n", "", true, false, "pingolo: " + not_saved + "\n"},
      {"a library that blocks", account("none"), json::array(), false, typed,
       "error:Zeit\u00FCberschreitung\n", "", false, true,
       "pingolo: Frist abgelaufen, Befehl abgebrochen\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir home, libdir;
    simulator sim(state_of(c.account, c.faults));
    if (c.simulator_down) sim.stop();
    const std::string folder = home / ".pingolo/session";
    make_private_directories(folder);
    if (!c.saved_region.empty()) {
      saved_session s;
      s.region = c.saved_region;
      save_session(session_file(folder, anna), s);
    }
    int locked = -1;
    if (c.session_locked) {
      locked = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(locked, 0);
      ASSERT_EQ(flock(locked, LOCK_EX), 0);
    }
    std::vector<std::pair<std::string, std::string>> env = {
        {"PINGOLO_SANDBOX_CN_URL", sim.cn_url()}, {"PINGOLO_SANDBOX_DEADLINE_MS", "2000"}};
    if (c.library_blocks) {
      ASSERT_EQ(mkfifo((libdir / "libpingolo-fifo.so.0").c_str(), 0600), 0);
      env.insert(env.end(), {{"PINGOLO_SANDBOX_LIBCURL", "libpingolo-fifo.so.0"},
                             {"LD_LIBRARY_PATH", libdir.path()}});
    }
    person p;
    p.login_keys = c.login_keys;
    p.code_dialog = false;
    auto r = run_auth(sim.url(), home.path(), p, false, env);
    if (locked >= 0) close(locked);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
    // Saved before the attempt, whatever it gave.
    EXPECT_EQ(saved_apple_id(home), anna);
    EXPECT_EQ(keychain_password(anna), c.login_keys == wrong ? "falsch" : annas_password);
    if (c.simulator_down) continue;
    EXPECT_EQ(sim.requests("/appleauth/auth/verify").size(), 0u) << "a code asked for";
    if (c.out == "ok\n") {
      // What later runs find: the session, at the international host.
      EXPECT_EQ(run_sandbox({"check"}, home.path(), sim).out, "ok\n");
      auto saved = load_session(session_file(folder, anna));
      ASSERT_TRUE(saved.has_value());
      EXPECT_EQ(saved->region, "");
    }
  }
}

TEST(AuthInteractive, WithoutDisplayNothingIsPrintedAndStatusIsOne) {
  // The login dialog comes before the steps whose failures become lines.
  temp_dir home;
  run_options options;
  options.unset_env = {"DISPLAY"};
  auto r = run_sandbox_program({"auth_interactive"}, home.path(), options);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "pingolo: Fenster k\u00F6nnen nicht ge\u00F6ffnet werden: no display name and no "
            "$DISPLAY environment variable\n");
  EXPECT_FALSE(saved_apple_id(home));
}

}  // namespace
