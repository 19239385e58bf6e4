// Shared fixtures for the tests: temporary folders, starting programs (the
// built one end to end among them), the test process's environment, and the
// local iCloud simulator with the state it serves.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "output.h"

// A fresh folder, removed with everything in it when the object goes.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct run_result {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

struct run_options {
  std::string input;  // written to standard input, which is then closed
  std::vector<std::pair<std::string, std::string>> env;  // set or replaced
  std::vector<std::string> unset_env;
  int timeout_ms = 60000;          // the child is killed after this
  bool honour_file_modes = false;  // see file_modes_honoured
};

// The argument list that runs the program so that, run as root, it meets the
// modes of files and folders as their owner would (setpriv without root's
// override).
std::vector<std::string> file_modes_honoured(std::vector<std::string> argv);

// The one way the tests start a program: from an argument list (no shell), in
// the environment `options` describes (honour_file_modes included; input and
// timeout are the caller's business). Its standard input, output and error
// are the descriptors in `stdio`, or the tests' own where one is -1; the
// caller closes its copies. Returns the pid; throws when it cannot start.
int launch(const std::vector<std::string>& argv, const run_options& options,
           std::array<int, 3> stdio = {-1, -1, -1});

// Runs a program from an argument list (no shell) and collects its output.
run_result run_program(const std::vector<std::string>& argv, const run_options& options = {});

// A program started in the background from an argument list (no shell). Its
// standard output and error go to files, read when it has ended; `input` (keep
// it small) is written to its standard input, which is then closed. When the
// object goes, a program still running is killed (SIGKILL) and reaped.
class background_program {
 public:
  explicit background_program(const std::vector<std::string>& argv,
                              const run_options& options = {});
  ~background_program();
  background_program(const background_program&) = delete;
  background_program& operator=(const background_program&) = delete;

  int pid() const { return pid_; }
  // Waits up to `timeout_ms` for the program to end; false if it still runs.
  bool wait(int timeout_ms);
  // Kills it if it still runs, then returns what it printed and its status
  // (128 + 9 when it had to be killed).
  run_result finish();

 private:
  temp_dir dir_;
  int pid_ = -1;
  int raw_status_ = 0;
  bool ended_ = false;
};

// A pipe whose two ends close on exec (pipe2 is Linux-only). Throws when it
// can't be made.
std::array<int, 2> cloexec_pipe();

// A socket that closes on exec, non-blocking when asked (SOCK_CLOEXEC and
// SOCK_NONBLOCK are Linux-only). Throws when it can't be made.
int cloexec_socket(int domain, int type, bool nonblocking = false);

// A TCP socket on 127.0.0.1 and a free port. Without listen() the port is
// held but refuses connections, so nothing else can take it meanwhile.
class loopback_socket {
 public:
  explicit loopback_socket(bool listening, int backlog = 16);
  ~loopback_socket();
  loopback_socket(const loopback_socket&) = delete;
  loopback_socket& operator=(const loopback_socket&) = delete;

  int port() const { return port_; }
  // The next connection waiting to be accepted, or -1 when there is none.
  int accept_waiting() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Opens connections to `port` on 127.0.0.1 that are never accepted, until
// the listener's queue (a loopback_socket with backlog 0) is full and it
// ignores further attempts, as an unreachable host does. The caller closes
// them.
std::vector<int> fill_queue(int port);

// Sets an environment variable of the test process (removes it, given no
// value) for the life of the object, then puts back what was there before.
// For code under test that runs in process; a started program gets its
// environment through run_options instead.
class scoped_env {
 public:
  scoped_env(std::string name, std::optional<std::string> value);
  ~scoped_env();
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs pingolo-sandbox with HOME set to `home`.
run_result run_sandbox_program(const std::vector<std::string>& args, const std::string& home,
                               run_options options = {});

// The test needs the keyring (or an X display) of test/with-services. False
// when the test does not run inside it, so the test skips; with
// PINGOLO_REQUIRE_SERVICES set (scripts/test) the test fails instead.
//
// Inside test/with-services every test process has services of its own, so
// that tests run side by side without meeting each other's keychain items,
// windows or clipboard: a D-Bus session bus with an unlocked gnome-keyring,
// started before the first test, and an 800x600 Xvfb display, started by the
// first have_display() (test/with-services itself gives the tests no display,
// so a window test that does not ask for one fails instead of sharing one).
// The programs a test starts inherit both through the environment.
bool have_keyring();
bool have_display();

// The first line of a test that uses the keyring: skips it (or fails it, see
// above) when test/with-services did not start one.
#define NEED_KEYRING() \
  if (!have_keyring()) GTEST_SKIP() << "needs the keyring of test/with-services"

// Saves an account as a signed-in user would have it: the Apple ID file under
// `home` and the password in the keychain (through secret-tool, as a user could).
void save_account(const std::string& home, const std::string& apple_id,
                  const std::string& password);

// A loopback server started from an argument list that prints its port on
// its first line once it accepts connections (the simulator, the HTTP stub);
// a server of several ports prints one per line, `port_lines` of them.
// Ended with SIGTERM and reaped when the object goes.
class local_server {
 public:
  explicit local_server(const std::vector<std::string>& argv, int port_lines = 1);
  ~local_server();
  local_server(const local_server&) = delete;
  local_server& operator=(const local_server&) = delete;

  int port() const { return port_; }
  int port(size_t line) const { return ports_.at(line); }
  std::string url(const std::string& path = "") const;  // http://127.0.0.1:PORT + path
  void stop();

 private:
  int pid_ = -1;
  int port_ = 0;
  std::vector<int> ports_;
};

// One account of the simulator's state, the way sim/state.py reads it. The
// four members below are always written, with the defaults most tests want
// (the code is the one the simulator would pick itself); whatever else a test
// relies on (dsid, devices, user_info, trusted_devices, iterations, faults of
// the account such as verify_status) goes into `more`, written as given, and
// every member left out keeps the simulator's default.
struct simulated_account {
  std::string apple_id = "anna@example.com";
  std::string password = "Geheim-123";
  std::string verification = "none";  // or two_factor, two_step
  std::string code = "123456";
  json more = json::object();
};

// The simulator's whole state: its accounts (a simulated_account or any
// account document), the faults it plays and, when set, how long a session
// lasts.
struct simulator_state {
  std::vector<json> accounts;
  json faults = json::array();
  std::optional<double> session_seconds = std::nullopt;
};

// The documents the simulator reads: `json state = simulator_state{...};`.
void to_json(json& out, const simulated_account& account);
void to_json(json& out, const simulator_state& state);

// The local iCloud simulator (sim/icloud_sim.py) on a free loopback port.
class simulator {
 public:
  explicit simulator(const json& state);
  simulator(const simulator&) = delete;
  simulator& operator=(const simulator&) = delete;

  int port() const { return server_.port(); }
  std::string url() const { return server_.url(); }
  // The setup service of iCloud in China mainland (PINGOLO_SANDBOX_CN_URL).
  std::string cn_url() const;
  // The log so far: one object per line ("connect" and "request" events).
  std::vector<json> log() const;
  // Only the request events whose path starts with `prefix`.
  std::vector<json> requests(const std::string& prefix = "") const;
  int connections() const;
  void stop() { server_.stop(); }

 private:
  temp_dir dir_;
  local_server server_;
};

// Runs pingolo-sandbox against `sim` (PINGOLO_SANDBOX_URL set).
run_result run_sandbox(const std::vector<std::string>& args, const std::string& home,
                       const simulator& sim, run_options options = {});
