// The program end to end: usage, dispatch, exit statuses and start-up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "support.h"

namespace {

// Compared byte for byte with what the program prints, so an edit to usage_text in pingolo.cpp has
// to be repeated here.
const char usage[] =
    "\n"
    "Pingolo backend \xE2\x80\x94 talks directly to Apple's iCloud Find My API.\n"
    "Session is saved and reused for ~2 months before re-auth is needed.\n"
    "\n"
    "Commands:\n"
    "  check              \xE2\x86\x92 \"ok\" | \"needs_auth\"\n"
    "  apple_id           \xE2\x86\x92 saved Apple ID (or empty string)\n"
    "  auth_interactive   \xE2\x86\x92 GUI login + 2FA (single session); \"ok\" | \"error:<msg>\"\n"
    "  list               \xE2\x86\x92 JSON array of devices\n"
    "  play <device_id>   \xE2\x86\x92 play sound; prints \"ok\" | \"error:<msg>\"\n"
    "\n";

// One run and its expected result: args are the words after the program name, input goes to
// standard input, and out is the whole of standard output. Standard error has no field because
// both tests using this type expect it to be empty.
struct dispatch_case {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  std::string out;
  int status;
};

// Status 0 needs a command that ran; usage and unknown words leave run_pingolo's initial 1 in
// place. A lone "play" counts as unknown: its min_args of 2 includes the word, so argc must be at
// least 3 and is 2. Surplus words pass, since the table sets only a minimum.
TEST(Dispatch, AnswersAndStatuses) {
  const dispatch_case cases[] = {
      {"no arguments", {}, "", usage, 1},
      {"other letter case", {"Check"}, "", "error:Unbekannter Befehl: Check\n", 1},
      {"play without id", {"play"}, "", "error:Unbekannter Befehl: play\n", 1},
      {"unknown word", {"frobnicate", "x"}, "", "error:Unbekannter Befehl: frobnicate\n", 1},
      {"empty word", {""}, "", "error:Unbekannter Befehl: \n", 1},
      {"extra words ignored", {"json_error", "extra", "words"}, "{\"error\": \"x\"}", "x\n", 0},
      {"extra word after a filter", {"format_list", "x"}, "[]", "OWNERS:\n", 0},
  };
  for (const auto& c : cases) {
    // A new home for each case, so the folders created at start-up by one run can't influence the
    // next.
    temp_dir home;
    run_options opt;
    opt.input = c.input;
    auto r = run_sandbox_program(c.args, home.path(), opt);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    // Even the unknown-command answer goes to standard output, so a status of 1 comes here without
    // a diagnostic.
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST(Dispatch, AnswerThatCannotBeWrittenEndsWithStatusOne) {
  // A full disk behind standard output: the interface got no answer.
  temp_dir home;
  run_options opt;
  opt.env.emplace_back("HOME", home.path());
  opt.input = R"({"error": "x"})";
  // The path after the script becomes $0, and exec replaces the shell, so the status is the
  // program's own. Writes to /dev/full fail with "no space left"; the closing fflush and ferror
  // check in run_pingolo catches that even when buffering delays the error until the flush.
  auto r = run_program({"sh", "-c", "exec \"$0\" json_error >/dev/full", PINGOLO_SANDBOX_BIN}, opt);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err, "");
}

// start_up runs before the command word is looked up, so a filter that needs no data folder still
// leaves both levels behind.
TEST(StartUp, CreatesPrivateSessionFolderEvenForFilters) {
  temp_dir home;
  run_options opt;
  opt.input = "[]";
  auto r = run_sandbox_program({"json_error"}, home.path(), opt);
  EXPECT_EQ(r.out, "?\n");
  struct stat st;
  ASSERT_EQ(stat((home / ".pingolo/session").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((home / ".pingolo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(StartUp, ExistingFolderKeepsItsMode) {
  temp_dir home;
  ASSERT_EQ(mkdir((home / ".pingolo").c_str(), 0755), 0);
  // mkdir's mode is reduced by the umask: under 077 the folder would start as 0700 and the final
  // check for 0755 would fail. chmod sets the exact mode.
  chmod((home / ".pingolo").c_str(), 0755);
  auto r = run_sandbox_program({"json_error"}, home.path());
  EXPECT_EQ(r.status, 0);
  struct stat st;
  ASSERT_EQ(stat((home / ".pingolo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Without its data folder only the commands that need none run (the filters
// and apple_id); check, list, play and auth_interactive end with status 1 and
// the reason on one line of standard error, with nothing printed and nothing
// sent. The home folder is never created.
TEST(StartUp, DataFolderThatCannotBeCreated) {
  // Shared by all homes and commands, so the single connection count at the end covers every run.
  simulator sim(simulator_state{.accounts = {simulated_account{}}});
  const struct {
    const char* name;
    // Gets the parent folder, so that a case can leave the home itself out or make it read-only.
    std::function<void(const temp_dir& dir)> make;  // the home is dir/home
    std::string failing;                            // the folder that can't be made, in home
    std::string reason;
  } homes[] = {
      {"file in place of the data folder",
       [](const temp_dir& d) {
         mkdir((d / "home").c_str(), 0700);
         fclose(fopen((d / "home/.pingolo").c_str(), "w"));
       },
       "/.pingolo", "Not a directory"},
      {"file in place of the session folder",
       [](const temp_dir& d) {
         mkdir((d / "home").c_str(), 0700);
         mkdir((d / "home/.pingolo").c_str(), 0700);
         fclose(fopen((d / "home/.pingolo/session").c_str(), "w"));
       },
       "/.pingolo/session", "Not a directory"},
      {"read-only home", [](const temp_dir& d) { mkdir((d / "home").c_str(), 0500); }, "/.pingolo",
       "Permission denied"},
      {"home missing", [](const temp_dir&) {}, "/.pingolo", "No such file or directory"},
  };
  for (const auto& h : homes) {
    temp_dir dir;
    h.make(dir);
    std::string home = dir / "home";
    // The expected reason names the folder that failed, not the home: for the second case it ends
    // in "/home/.pingolo/session kann nicht angelegt werden: Not a directory".
    std::string why =
        "Verzeichnis " + home + h.failing + " kann nicht angelegt werden: " + h.reason;
    const struct {
      std::vector<std::string> args;
      std::string input;
      std::string out;
      std::string err;
      int status;
    } commands[] = {
        {{"format_list"},
         R"([{"owner": "Ich", "name": "n", "id": "i", "model": "m",
                             "canPlaySound": true}])",
         "OWNERS:Ich\nIch:n:i:m:yes\n",
         "",
         0},
        {{"json_error"}, R"({"error": "x"})", "x\n", "", 0},
        {{"apple_id"}, "", "\n", "", 0},
        {{"check"}, "", "", "pingolo: " + why + "\n", 1},
        {{"list"}, "", "", "pingolo: " + why + "\n", 1},
        {{"play", "x"}, "", "", "pingolo: " + why + "\n", 1},
        {{"auth_interactive"}, "", "", "pingolo: " + why + "\n", 1},
    };
    for (const auto& c : commands) {
      SCOPED_TRACE(std::string(h.name) + ": " + c.args[0]);
      run_options opt;
      opt.input = c.input;
      // Root bypasses permission bits, so the 0500 home would be writable in a test run as root if
      // modes weren't enforced.
      opt.honour_file_modes = true;
      auto r = run_sandbox(c.args, home, sim, opt);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.status, c.status);
    }
    if (std::string(h.name) == "home missing") {
      EXPECT_FALSE(std::filesystem::exists(home));
    }
  }
  EXPECT_EQ(sim.connections(), 0);
}

TEST(ShippedProgram, AnswersWithoutTheNetwork) {
  // The binary users get, not the sandbox build: the commands that never
  // reach the service answer the same.
  const dispatch_case cases[] = {
      {"usage", {}, "", usage, 1},
      {"apple_id", {"apple_id"}, "", "anna@example.com\n", 0},
      {"format_list",
       {"format_list"},
       R"([{"id": "d1", "name": "Annas iPhone", "model": "iPhone 15", "deviceClass": "iPhone", )"
       R"("owner": "Ich", "canPlaySound": true, "battery": 0.5}])",
       "OWNERS:Ich\nIch:Annas iPhone:d1:iPhone 15:yes\n",
       0},
      {"json_error", {"json_error"}, R"({"error": "needs_auth"})", "needs_auth\n", 0},
  };
  for (const auto& c : cases) {
    temp_dir home;
    // The folder has to exist before the run to hold the saved ID; start_up accepts one that is
    // already there.
    ASSERT_EQ(mkdir((home / ".pingolo").c_str(), 0700), 0);
    FILE* f = fopen((home / ".pingolo/apple_id").c_str(), "w");
    // Written without a line feed; the one in the expected answer is added by the program.
    fputs("anna@example.com", f);
    fclose(f);
    run_options opt;
    opt.input = c.input;
    // HOME takes precedence over the user database, which keeps the run away from the real account
    // of whoever runs the tests.
    opt.env.emplace_back("HOME", home.path());
    std::vector<std::string> argv = {PINGOLO_BIN};
    // With no words to append, argc is 1 and the usage text is printed.
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_program(argv, opt);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
  }
}

}  // namespace
