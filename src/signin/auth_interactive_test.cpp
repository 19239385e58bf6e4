// `auth_interactive` end to end: pingolo-sandbox runs as its own process
// against the simulator, a person types into its windows (xdotool) and the
// code arrives on the clipboard (xclip); then `check` runs as a new process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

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
  NEED_DISPLAY();       \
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
  // Then does this in the code window (given its id), when set.
  std::function<void(const std::string&)> in_code_window;
  std::function<void()> at_code_window;  // called once the code dialog shows, before the keys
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
      if (p.at_code_window) p.at_code_window();
      if (!p.code_on_clipboard.empty()) clip.emplace(p.code_on_clipboard);
      gui::keyboard(code, p.code_keys);
      if (p.in_code_window) p.in_code_window(code);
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
  p.login_keys = {"shift+Tab", "ctrl+slash",      "BackSpace", "type:anna@example.com",
                  "Tab",       "type:Geheim-123", "Return"};
  p.code_dialog = false;
  auto r = run_auth(sim.url(), home.path(), p, true);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "pingolo: Datei " + id_file + " kann nicht geschrieben werden: Permission denied\n");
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
      // A code step refused for now is no throttling of the sign-ins.
      {"trust refused for now",
       {{{"path", "/appleauth/auth/2sv/trust"}, {"status", 503}, {"body", "busy"}}},
       "123456",
       {},
       "error:iCloud nimmt den Code gerade nicht an; bitte sp\u00E4ter erneut versuchen\n",
       "needs_auth\n",
       ""},
      // The account's terms or repair wait in a browser: a right code is
      // answered 412, and only a sign-in at iCloud.com settles it.
      {"right code, the service wants the browser first",
       json::array(),
       "123456",
       {},
       "error:iCloud verlangt eine Best\u00E4tigung im Browser; bitte einmal auf iCloud.com "
       "anmelden und danach erneut versuchen\n",
       "needs_auth\n",
       "",
       412},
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
       "654321",
       "",
       "",
       {"type:123456", "Return"}},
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

// Two-step: the trusted devices are fetched and the code sent before the
// code window shows, so the code the person types is the one sent.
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
    p.code_keys = {"type:123456", "Return"};
    std::optional<size_t> lists_at_window, sent_at_window;
    p.at_code_window = [&] {
      lists_at_window = sim.requests("/setup/ws/1/listDevices").size();
      sent_at_window = sim.requests("/setup/ws/1/sendVerificationCode").size();
    };
    auto r = run_auth(sim.url(), home.path(), p);
    EXPECT_EQ(r.out, "ok\n") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(lists_at_window, 1u) << c.name << ": trusted devices when the code window showed";
    EXPECT_EQ(sent_at_window, c.codes_sent) << c.name << ": codes sent when the code window showed";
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
    bool saved_lock = false;  // a saved session marked the account locked
  };
  const std::vector<std::string> typed = {"type:anna@example.com", "Tab", "type:Geheim-123",
                                          "Return"};
  const std::vector<std::string> wrong = {"type:anna@example.com", "Tab", "type:falsch", "Return"};
  const std::string not_saved =
      "Sitzung konnte nicht gespeichert werden: Sitzung ist von einem anderen Aufruf gesperrt";
  const std::string locked_line =
      "error:Apple-ID aus Sicherheitsgr\u00FCnden gesperrt; bitte unter iforgot.apple.com "
      "entsperren und danach erneut anmelden\n";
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
       json::array(), false, typed,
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
      {"account locked, at the first step", account("two_factor", {{"lock", "init"}}),
       json::array(), false, typed, locked_line},
      {"account locked, at the password proof", account("two_factor", {{"lock", "complete"}}),
       json::array(), false, typed, locked_line},
      // The person tries once more (and may have unlocked it meanwhile): the
      // sign-in goes through, and later runs no longer answer from the lock.
      {"account unlocked since the lock was saved", account("none"), json::array(), false, typed,
       "ok\n", "", false, false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir home, libdir;
    simulator sim(state_of(c.account, c.faults));
    if (c.simulator_down) sim.stop();
    const std::string folder = home / ".pingolo/session";
    make_private_directories(folder);
    if (!c.saved_region.empty() || c.saved_lock) {
      saved_session s;
      s.region = c.saved_region;
      if (c.saved_lock) s.account_locked = true;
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
      EXPECT_FALSE(saved->account_locked);
    }
    if (c.out == locked_line) {
      // Remembered: later runs answer from it and leave the account alone.
      size_t mark = sim.requests("/appleauth/auth").size();
      EXPECT_EQ(run_sandbox({"check"}, home.path(), sim).out, "needs_auth\n");
      EXPECT_EQ(sim.requests("/appleauth/auth").size(), mark) << "signed in again";
    }
  }
}

// One interpreter for the whole run: every window of it is the same main
// window of that interpreter (a new interpreter would bring a new one), so
// what TkAqua binds to the first interpreter serves every later window.
TEST(AuthInteractive, EveryWindowOfARunIsTheSameMainWindow) {
  NEED_SERVICES();
  temp_dir home;
  const json slow = {{{"path", "/appleauth/auth/signin/init"}, {"delay_ms", 1500}},
                     {{"path", "/appleauth/auth/2sv/trust"}, {"delay_ms", 1500}}};
  simulator sim(state_of(account("two_factor"), slow));
  run_options options;
  options.env = {{"HOME", home.path()}, {"PINGOLO_SANDBOX_URL", sim.url()}};
  background_program app({PINGOLO_SANDBOX_BIN, "auth_interactive"}, options);
  std::vector<std::string> ids;
  ids.push_back(gui::find_window(login_title));
  gui::keyboard(ids.back(), person().login_keys);
  ids.push_back(gui::find_window("Pingolo"));
  ids.push_back(gui::find_window(code_title));
  std::optional<gui::clipboard> clip;
  if (!ids.back().empty()) clip.emplace("123456");
  ids.push_back(gui::find_window("Pingolo"));
  EXPECT_TRUE(app.wait(30000)) << "auth_interactive did not end";
  auto r = app.finish();
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(ids.front().empty());
  EXPECT_EQ(ids, std::vector<std::string>(ids.size(), ids.front()))
      << "login, waiting, code, waiting";
}

// The window manager's close control ends each window as Abbrechen does: one
// line, and only what was stored before stays.
TEST(AuthInteractive, CloseControlCancelsInEveryWindow) {
  NEED_SERVICES();
  const struct {
    const char* window;
    bool saved;  // the typed account was stored before the window showed
  } cases[] = {{login_title, false}, {"Pingolo", true}, {code_title, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    temp_dir home;
    // A slow sign-in keeps the waiting window up until it is closed.
    const json slow = {{{"path", "/appleauth/auth/signin/init"}, {"delay_ms", 3000}}};
    bool code_window = std::string(c.window) == code_title;
    simulator sim(state_of(account("two_factor"), code_window ? json::array() : slow));
    run_options options;
    options.env = {{"HOME", home.path()}, {"PINGOLO_SANDBOX_URL", sim.url()}};
    background_program app({PINGOLO_SANDBOX_BIN, "auth_interactive"}, options);
    std::string login = gui::find_window(login_title);
    ASSERT_FALSE(login.empty()) << "no login dialog";
    if (std::string(c.window) != login_title) gui::keyboard(login, person().login_keys);
    std::string id = gui::find_window(c.window);
    EXPECT_FALSE(id.empty()) << "the window did not show";
    if (!id.empty()) gui::close_window(id);
    EXPECT_TRUE(app.wait(30000)) << "auth_interactive did not end";
    auto r = app.finish();
    EXPECT_EQ(r.out, "error:Abgebrochen\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(saved_apple_id(home), c.saved ? std::optional<std::string>(anna) : std::nullopt);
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

// The masked numbers as the service shows them.
const std::string first_number = "+49 \u2022\u2022\u2022\u2022 \u2022\u2022\u2022\u2022\u202217";
const std::string second_number = "+49 \u2022\u2022\u2022\u2022 \u2022\u2022\u2022\u2022\u202242";

// "METHOD path status", and the phone id for the text-message route.
std::vector<std::string> request_lines(const simulator& sim) {
  std::vector<std::string> out;
  for (const auto& r : sim.requests()) {
    std::string line = r["method"].get<std::string>() + " " + r["path"].get<std::string>() + " " +
                       std::to_string(r["status"].get<int>());
    if (r.contains("body") && r["body"].is_object() && r["body"].contains("phoneNumber"))
      line += " id " + r["body"]["phoneNumber"]["id"].dump();
    out.push_back(line);
  }
  return out;
}

// Waits until the simulator has answered `n` text requests (PUT or POST
// {auth}/verify/phone).
bool text_answered(const simulator& sim, size_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    size_t answered = 0;
    for (const auto& r : sim.requests("/appleauth/auth/verify/phone"))
      if (r["path"] == "/appleauth/auth/verify/phone") ++answered;
    if (answered >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// When the code pushed to the devices does not come, the code window texts
// one to a trusted number; a person does it all with the keyboard.
TEST(AuthInteractive, TextMessageFromTheCodeWindow) {
  NEED_SERVICES();
  const json two_numbers = {{{"id", 3}, {"number", first_number}},
                            {{"id", 7}, {"number", second_number}}};
  const std::vector<std::string> sign_in = {"POST /appleauth/auth/signin/init 200",
                                            "POST /appleauth/auth/signin/complete 409",
                                            "POST /setup/ws/1/accountLogin 200"};
  const std::vector<std::string> trusted = {"GET /appleauth/auth/2sv/trust 204",
                                            "POST /setup/ws/1/accountLogin 200"};
  auto then = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The push first, then the page: a page that is slow can't hold up the push.
  const std::string push = "PUT /appleauth/auth/verify/trusteddevice/securitycode 202";
  const std::string page = "GET /appleauth/auth 200";
  struct text_case {
    const char* name;
    json account;
    std::vector<std::string> keys;  // in the code window; "text" waits for a text's answer
    std::vector<std::string> requests;
    std::string out = "ok\n";
    std::string check_after = "ok\n";
    json faults = json::array();
  };
  const text_case cases[] = {
      {"the push never comes: the second of two numbers, which only POST texts",
       {{"device_push", "never"},
        {"options_answer", "html"},
        {"text_method", "POST"},
        {"trusted_phones", two_numbers}},
       {"Tab", "Tab", "space", "text", "type:135790", "Return"},
       then(then(sign_in, {push, page, "PUT /appleauth/auth/verify/phone 405 id 7",
                           "POST /appleauth/auth/verify/phone 200 id 7",
                           "POST /appleauth/auth/verify/phone/securitycode 409 id 7"}),
            trusted)},
      {"an account without trusted devices: the page has texted its code",
       {{"has_trusted_devices", false},
        {"options_answer", "html_older"},
        {"trusted_phones", {{{"id", 5}, {"number", second_number}}}}},
       {"type:135790", "Return"},
       then(then(sign_in, {"PUT /appleauth/auth/verify/trusteddevice/securitycode 400", page,
                           "POST /appleauth/auth/verify/phone/securitycode 409 id 5"}),
            trusted)},
      {"a number that can't be texted: the window stays, the device code still counts",
       {{"options_answer", "html"},
        {"trusted_phones",
         {{{"id", 3}, {"number", first_number}, {"refuse", "-28248"}},
          {{"id", 7}, {"number", second_number}}}}},
       {"Tab", "space", "text", "type:123456", "Return"},
       then(then(sign_in, {push, page, "PUT /appleauth/auth/verify/phone 500 id 3",
                           "POST /appleauth/auth/verify/trusteddevice/securitycode 409"}),
            trusted)},
      {"an ordinary account with the old options answer: as ever",
       {{"trusted_phones", {{{"id", 1}, {"number", first_number}}}}},
       {"type:123456", "Return"},
       then(then(sign_in,
                 {push, page, "POST /appleauth/auth/verify/trusteddevice/securitycode 409"}),
            trusted)},
      // The push often comes late: a code the phone route refuses is tried
      // once as the device's.
      {"the device code after a text went",
       {{"options_answer", "html"}, {"trusted_phones", two_numbers}},
       {"Tab", "space", "text", "type:123456", "Return"},
       then(then(sign_in, {push, page, "PUT /appleauth/auth/verify/phone 200 id 3",
                           "POST /appleauth/auth/verify/phone/securitycode 400 id 3",
                           "POST /appleauth/auth/verify/trusteddevice/securitycode 409"}),
            trusted)},
      {"a wrong code after a text: two verification requests",
       {{"options_answer", "html"}, {"trusted_phones", two_numbers}},
       {"Tab", "space", "text", "type:654321", "Return"},
       then(sign_in, {push, page, "PUT /appleauth/auth/verify/phone 200 id 3",
                      "POST /appleauth/auth/verify/phone/securitycode 400 id 3",
                      "POST /appleauth/auth/verify/trusteddevice/securitycode 400"}),
       "error:Ung\u00FCltiger Code\n",
       "needs_auth\n"},
      {"the device code confirmed while a text is under way",
       {{"options_answer", "html"}, {"trusted_phones", two_numbers}},
       {"Tab", "space", "type:123456", "Return", "text"},
       then(then(sign_in, {push, page, "PUT /appleauth/auth/verify/phone 200 id 3",
                           "POST /appleauth/auth/verify/phone/securitycode 400 id 3",
                           "POST /appleauth/auth/verify/trusteddevice/securitycode 409"}),
            trusted),
       "ok\n",
       "ok\n",
       {{{"path", "/appleauth/auth/verify/phone"}, {"delay_ms", 2000}}}},
      {"a 503 to the text: refused in the window, the device code counts",
       {{"options_answer", "html"},
        {"trusted_phones",
         {{{"id", 3}, {"number", first_number}, {"refuse", "busy"}},
          {{"id", 7}, {"number", second_number}}}}},
       {"Tab", "space", "text", "type:123456", "Return"},
       then(then(sign_in, {push, page, "PUT /appleauth/auth/verify/phone 503 id 3",
                           "POST /appleauth/auth/verify/trusteddevice/securitycode 409"}),
            trusted)},
      // Return on the focused button texts; the sign-in goes on.
      {"Return on a focused text button",
       {{"options_answer", "html"}, {"trusted_phones", two_numbers}},
       {"Tab", "Return", "text", "type:135790", "Return"},
       then(then(sign_in, {push, page, "PUT /appleauth/auth/verify/phone 200 id 3",
                           "POST /appleauth/auth/verify/phone/securitycode 409 id 3"}),
            trusted)},
      // The page has a short timeout of its own: the push has gone before
      // it, and the code window opens well within the step's deadline. (The
      // page's request is logged only once answered: never here.)
      {"a page that never answers",
       {{"options_answer", "html"}, {"trusted_phones", two_numbers}},
       {"type:123456", "Return"},
       then(then(sign_in, {push, "POST /appleauth/auth/verify/trusteddevice/securitycode 409"}),
            trusted),
       "ok\n",
       "ok\n",
       {{{"path", "/appleauth/auth"}, {"delay_ms", 60000}}}},
      // No buttons: Tab from the code field reaches Abbrechen.
      {"the service hides the option",
       {{"options_answer", "html"}, {"hide_sms_option", true}, {"trusted_phones", two_numbers}},
       {"Tab", "space"},
       then(sign_in, {push, page}),
       "error:Abgebrochen\n",
       "needs_auth\n"},
  };
  for (const auto& c : cases) {
    temp_dir home;
    simulator sim(state_of(account("two_factor", c.account), c.faults));
    person p;
    p.in_code_window = [&](const std::string& id) {
      // Nothing is texted before a button is pressed.
      EXPECT_EQ(sim.requests("/appleauth/auth/verify/phone").size(), 0u) << c.name;
      size_t texts = 0;
      for (const auto& key : c.keys) {
        if (key == "text")
          EXPECT_TRUE(text_answered(sim, ++texts)) << c.name;
        else
          gui::keyboard(id, {key});
      }
    };
    auto r = run_auth(sim.url(), home.path(), p);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(request_lines(sim), c.requests) << c.name;
    EXPECT_EQ(run_sandbox({"check"}, home.path(), sim).out, c.check_after) << c.name;
  }
}

}  // namespace
