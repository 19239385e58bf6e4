#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>

#include "files.h"

extern char** environ;

namespace {

// Starts from the test process's own variables, removes, then sets, so a name in both unset_env
// and env ends up set. A name repeated in env takes its last value, which the helpers below use to
// override a caller's entry.
std::vector<std::string> build_env(const run_options& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Splits at the first '=' only: "A=1=2" gives the name A and the value "1=2".
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& name : options.unset_env) vars.erase(name);
  for (const auto& [k, v] : options.env) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into the strings of `v`, so `v` must outlive the result and stay unchanged.
// The closing null marks the end of the list for posix_spawnp.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Turns a waitpid status into one number: exit(3) gives 3, death by SIGKILL gives 128 + 9 = 137.
int exit_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

temp_dir::temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pingolo-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so from here `tmpl` holds the real folder name.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

temp_dir::~temp_dir() {
  // The error_code overloads report failure without throwing, which a destructor must not do. The
  // owner's rights come back first, because a test may have taken them from the folder and removal
  // needs them.
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> file_modes_honoured(std::vector<std::string> argv) {
  // Root writes into read-only files and folders; a user does not.
  if (geteuid() == 0)
    argv.insert(argv.begin(), {"setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"});
  return argv;
}

int launch(const std::vector<std::string>& argv, const run_options& options,
           std::array<int, 3> stdio) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicates lack the close-on-exec flag, so streams 0 to 2 survive the exec while the
  // original descriptors close.
  for (int stream = 0; stream < 3; ++stream)
    if (stdio[stream] >= 0) posix_spawn_file_actions_adddup2(&fa, stdio[stream], stream);
  // `args` and `env` are named locals because the pointer lists below refer to their strings until
  // the spawn returns.
  std::vector<std::string> args = options.honour_file_modes ? file_modes_honoured(argv) : argv;
  std::vector<std::string> env = build_env(options);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);
  pid_t pid;
  int rc = posix_spawnp(&pid, c_args[0], &fa, nullptr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself, so the message comes from `rc`, not errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

std::array<int, 2> cloexec_pipe() {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  for (int fd : fds) {
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      close(fds[0]);
      close(fds[1]);
      throw std::runtime_error("pipe failed");
    }
  }
  return {fds[0], fds[1]};
}

int cloexec_socket(int domain, int type, bool nonblocking) {
  int fd = socket(domain, type, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // The status flags are read first and O_NONBLOCK added, so the others stay as they were.
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
      (nonblocking && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)) {
    close(fd);
    throw std::runtime_error("socket failed");
  }
  return fd;
}

loopback_socket::loopback_socket(bool listening, int backlog) {
  fd_ = cloexec_socket(AF_INET, SOCK_STREAM, true);
  // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname then
  // writes the chosen port back into `addr`.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
      (listening && listen(fd_, backlog) != 0)) {
    // A constructor that throws gets no destructor call, so the socket is closed here.
    close(fd_);
    throw std::runtime_error("loopback socket failed");
  }
  port_ = ntohs(addr.sin_port);
}

loopback_socket::~loopback_socket() {
  close(fd_);
}

// The listener is non-blocking, so this returns at once. An accepted socket doesn't inherit
// close-on-exec and gets its own flag; closing it is up to the caller.
int loopback_socket::accept_waiting() const {
  int fd = accept(fd_, nullptr, nullptr);
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

std::vector<int> fill_queue(int port) {
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    int fd = cloexec_socket(AF_INET, SOCK_STREAM, true);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // On a non-blocking socket connect returns before the handshake is done, so its result isn't
    // checked; the pause after the loop gives the attempts time to reach the queue.
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fds.push_back(fd);
  }
  usleep(100 * 1000);
  return fds;
}

run_result run_program(const std::vector<std::string>& argv, const run_options& options) {
  auto in_pipe = cloexec_pipe(), out_pipe = cloexec_pipe(), err_pipe = cloexec_pipe();
  pid_t pid;
  try {
    pid = launch(argv, options, {in_pipe[0], out_pipe[1], err_pipe[1]});
  } catch (...) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      close(fd);
    throw;
  }
  // While the test process held a write end of the output pipes, reading them would never reach
  // end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Writing to a child that has stopped reading now fails with EPIPE instead of ending the test
  // process. The setting stays for the whole process.
  signal(SIGPIPE, SIG_IGN);
  run_result result;
  size_t written = 0;
  int in_fd = in_pipe[1];
  if (options.input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  bool killed = false;
  // Both outputs are polled together, since reading one to its end first could leave the child
  // blocked on the other, full pipe. A closed stream is -1 and drops out of the poll set.
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    // Recomputed each round, so the limit covers the whole run: with 60000 ms allowed and 59000
    // used, poll waits at most 1000.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, n, static_cast<int>(left)) < 0) continue;
    for (int i = 0; i < n; ++i) {
      // Tests for any event, because a hang-up or error is reported without being asked for and
      // the read or write below must then notice it.
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, options.input.data() + written, options.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A failed write ends the feeding but not the run: output is still collected. After a
        // short write the rest goes out in a later round.
        if (w < 0 || written == options.input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      std::string& target = fds[i].fd == out_fd ? result.out : result.err;
      if (r > 0) {
        target.append(buf, static_cast<size_t>(r));
      } else {
        close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  // After a timeout several may still be open; after a normal end, just the input of a child that
  // didn't read it all.
  for (int fd : {in_fd, out_fd, err_fd})
    if (fd >= 0) close(fd);
  int raw = 0;
  waitpid(pid, &raw, 0);
  // A timeout gives -1 rather than 137, so it differs from a child that some other SIGKILL ended.
  result.status = killed ? -1 : exit_status(raw);
  if (killed) result.err += "\n[killed after timeout]";
  return result;
}

background_program::background_program(const std::vector<std::string>& argv,
                                       const run_options& options) {
  auto in_pipe = cloexec_pipe();
  int out = open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  try {
    // Thrown inside the try so that a failed open shares the clean-up below, which skips
    // descriptors that were never opened.
    if (out < 0 || err < 0) throw std::runtime_error("cannot open the output files");
    pid_ = launch(argv, options, {in_pipe[0], out, err});
  } catch (...) {
    for (int fd : {in_pipe[0], in_pipe[1], out, err})
      if (fd >= 0) close(fd);
    throw;
  }
  for (int fd : {in_pipe[0], out, err}) close(fd);
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  while (written < options.input.size()) {
    ssize_t w = write(in_pipe[1], options.input.data() + written, options.input.size() - written);
    if (w <= 0) break;
    written += static_cast<size_t>(w);
  }
  close(in_pipe[1]);
}

background_program::~background_program() {
  finish();
}

// Checks every 10 ms, and before looking at the deadline, so a timeout of 0 still makes one check.
// `ended_` records the reaping, as a pid can be waited for just once.
bool background_program::wait(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!ended_) {
    if (waitpid(pid_, &raw_status_, WNOHANG) == pid_) {
      ended_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    usleep(10000);
  }
  return ended_;
}

run_result background_program::finish() {
  // A reaped pid may be given to another process, so it is not signalled again. A program that has
  // exited but wasn't reaped keeps its own status despite the kill. Later calls read the files
  // again and return the same status.
  if (pid_ > 0 && !ended_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &raw_status_, 0);
    ended_ = true;
  }
  run_result result;
  result.out = read_file(dir_ / "out").value_or("");
  result.err = read_file(dir_ / "err").value_or("");
  result.status = exit_status(raw_status_);
  return result;
}

scoped_env::scoped_env(std::string name, std::optional<std::string> value)
    : name_(std::move(name)) {
  // Copied before the change, since setenv may invalidate the pointer. An `old_` without a value
  // means the variable was unset, which differs from set but empty. Objects for one name must go
  // in reverse order to restore it.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value)
    setenv(name_.c_str(), value->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

scoped_env::~scoped_env() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

run_result run_sandbox_program(const std::vector<std::string>& args, const std::string& home,
                               run_options options) {
  std::vector<std::string> argv = {PINGOLO_SANDBOX_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  // Added last, so it replaces any HOME the caller put in options.env.
  options.env.emplace_back("HOME", home);
  return run_program(argv, options);
}

namespace {

// Where the suite must run whole (scripts/test, so CI), a missing keyring or
// display is a broken set-up: the test fails instead of skipping, so it can
// never pass as green.
bool service_present(bool present, const char* what) {
  // ADD_FAILURE records the failure without leaving the test; the caller still gets false and must
  // skip.
  if (!present && std::getenv("PINGOLO_REQUIRE_SERVICES") != nullptr)
    ADD_FAILURE() << what << " missing although PINGOLO_REQUIRE_SERVICES is set: "
                  << "run the tests inside test/with-services";
  return present;
}

// The folder test/with-services gives this process for the services of its
// own (PINGOLO_TEST_SERVICES), taken out of the environment before the first
// test so that no program started here (this test binary among them) starts
// services of its own. Empty outside test/with-services.
std::string& own_services_dir() {
  static std::string dir;
  return dir;
}

// One line from `fd`, without its newline; what came before the pipe closed
// or the time ran out otherwise.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  pollfd p{fd, POLLIN, 0};
  for (char c; std::chrono::steady_clock::now() < deadline;) {
    if (poll(&p, 1, 200) <= 0) continue;
    if (read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

// Starts `argv` as a service of this process alone, in the environment
// `options` describes, with `options.input` on its standard input and its
// standard error appended to `log`; returns the pipe on which it may write a
// line to descriptor 3 once it is ready. sh starts it and ends it once this
// process has ended, however it ends: sh waits for its standard input to
// close, and only this process holds the other end of that pipe (closed on
// exec, so no program started here inherits it). Throws when it can't start.
int start_watched(const std::vector<std::string>& argv, const std::string& log,
                  run_options options) {
  auto watch = cloexec_pipe();
  std::array<int, 2> ready{-1, -1};
  int err = -1;
  std::vector<std::string> sh = {"sh", "-c",
                                 "printf %s \"$PINGOLO_SERVICE_INPUT\" | \"$@\" 3>&1 >/dev/null & "
                                 "exec >/dev/null; read -r _; kill $!",
                                 "sh"};
  sh.insert(sh.end(), argv.begin(), argv.end());
  options.env.emplace_back("PINGOLO_SERVICE_INPUT", options.input);
  try {
    ready = cloexec_pipe();
    err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (err < 0) throw std::runtime_error("cannot open " + log);
    launch(sh, options, {watch[0], ready[1], err});
  } catch (...) {
    for (int fd : {watch[0], watch[1], ready[0], ready[1], err})
      if (fd >= 0) close(fd);
    throw;
  }
  for (int fd : {watch[0], ready[1], err}) close(fd);
  // watch[1] stays open for the life of the process; so does ready[0], so
  // that a service that writes there again never meets a closed pipe. Should
  // the service end, sh holds no copy of ready[1] and a read of it ends.
  return ready[0];
}

// A service started as above that says it is ready with a line (its
// address); the line.
std::string start_own_service(const std::vector<std::string>& argv, const std::string& log) {
  std::string line = read_line(start_watched(argv, log, {}), std::chrono::seconds(20));
  if (line.empty())
    throw std::runtime_error(argv[0] + " did not start: " + read_file(log).value_or(""));
  return line;
}

// A D-Bus session bus with an unlocked gnome-keyring for this process alone,
// the way test/with-services starts the run's own, its files in `dir`; the
// process (and every program it starts) then talks to it.
void start_own_keyring(const std::string& dir) {
  std::string address = start_own_service(
      {"dbus-daemon", "--session", "--nofork", "--print-address=3"}, dir + "/bus.log");
  run_options keyring;
  keyring.input = "pingolo-test-keyring";
  // Its keyrings and control socket in `dir`, apart from any other keyring.
  keyring.env = {{"HOME", dir}, {"XDG_RUNTIME_DIR", dir}, {"DBUS_SESSION_BUS_ADDRESS", address}};
  keyring.unset_env = {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"};
  std::string log = dir + "/keyring.log";
  start_watched({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, log,
                keyring);
  // The keyring takes its name on the bus, and unlocks, a moment after it
  // starts; asked for before that, the bus would start a second keyring of
  // its own accord, a locked one. So this waits for both.
  run_options bus;
  bus.env = {{"DBUS_SESSION_BUS_ADDRESS", address}};
  auto ask = [&](std::vector<std::string> call) {
    call.insert(call.begin(), {"dbus-send", "--session", "--print-reply"});
    return run_program(call, bus).out;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ask({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
              "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"})
                 .find("boolean true") == std::string::npos ||
         ask({"--dest=org.freedesktop.secrets", "/org/freedesktop/secrets/aliases/default",
              "org.freedesktop.DBus.Properties.Get", "string:org.freedesktop.Secret.Collection",
              "string:Locked"})
                 .find("boolean false") == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline)
      throw std::runtime_error("gnome-keyring-daemon did not unlock: " +
                               read_file(log).value_or(""));
    usleep(10000);
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

// Before the first test: takes this process's folder and starts its keyring.
class own_services : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* parent = std::getenv("PINGOLO_TEST_SERVICES");
    if (!parent) return;
    std::string dir = std::string(parent) + "/XXXXXX";
    unsetenv("PINGOLO_TEST_SERVICES");
    try {
      if (!mkdtemp(dir.data())) throw std::runtime_error("cannot make a folder in " + dir);
      own_services_dir() = dir;
      if (std::getenv("PINGOLO_TEST_KEYRING")) start_own_keyring(dir);
    } catch (const std::exception& e) {
      FAIL() << "the services of this test process: " << e.what();
    }
  }
};
[[maybe_unused]] const auto* const own_services_environment =
    ::testing::AddGlobalTestEnvironment(new own_services);

// Starts this process's display when test/with-services offers one and the
// process has none yet; the reason when that failed.
std::string start_own_display() {
  if (own_services_dir().empty() || !std::getenv("PINGOLO_TEST_DISPLAY") || std::getenv("DISPLAY"))
    return "";
  try {
    std::string number = start_own_service(
        {"Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp"},
        own_services_dir() + "/display.log");
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

bool have_keyring() {
  return service_present(std::getenv("PINGOLO_TEST_KEYRING") != nullptr, "keyring");
}

bool have_display() {
  static const std::string failure = start_own_display();
  if (!failure.empty()) {
    ADD_FAILURE() << "the display of this test process: " << failure;
    return false;
  }
  return service_present(
      std::getenv("PINGOLO_TEST_DISPLAY") != nullptr && std::getenv("DISPLAY") != nullptr,
      "display");
}

void save_account(const std::string& home, const std::string& apple_id,
                  const std::string& password) {
  make_private_directories(home + "/.pingolo/session");
  write_file_atomically(home + "/.pingolo/apple_id", apple_id);
  run_options opt;
  opt.input = password;
  auto r = run_program(
      {"secret-tool", "store", "--label=Pingolo", "service", "Pingolo", "account", apple_id}, opt);
  if (r.status != 0) throw std::runtime_error("secret-tool store failed: " + r.err);
}

void to_json(json& out, const simulated_account& account) {
  out = {{"apple_id", account.apple_id},
         {"password", account.password},
         {"verification", account.verification},
         {"code", account.code}};
  // Merged last, so a key in `more` that repeats one of the four replaces it.
  out.update(account.more);
}

void to_json(json& out, const simulator_state& state) {
  out = json::object();
  // Left out when unset, so the document has no null in its place.
  if (state.session_seconds) out["session_seconds"] = *state.session_seconds;
  out["accounts"] = state.accounts;
  out["faults"] = state.faults;
}

local_server::local_server(const std::vector<std::string>& argv, int port_lines) {
  auto out_pipe = cloexec_pipe();
  try {
    pid_ = launch(argv, {}, {-1, out_pipe[1], -1});
  } catch (...) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    throw;
  }
  // With this copy closed, a server that dies early gives end of file, and the loop stops instead
  // of waiting out the 20 seconds.
  close(out_pipe[1]);
  // The first lines are the ports, printed once the server accepts connections.
  std::string line;
  char c;
  pollfd p{out_pipe[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (static_cast<int>(ports_.size()) < port_lines &&
         std::chrono::steady_clock::now() < deadline) {
    // The wait is cut into 200 ms slices so that the deadline is checked even when nothing is
    // printed.
    if (poll(&p, 1, 200) <= 0) continue;
    if (read(out_pipe[0], &c, 1) != 1) break;
    if (c == '\n') {
      ports_.push_back(std::atoi(line.c_str()));
      line.clear();
      continue;
    }
    line += c;
  }
  // From here the server's standard output has no reader.
  close(out_pipe[0]);
  port_ = ports_.empty() ? 0 : ports_[0];
  // atoi gives 0 for text that isn't a number, so a stray message in place of the first or last
  // port is caught here. The server is stopped before the throw because the destructor won't run.
  if (static_cast<int>(ports_.size()) < port_lines || port_ <= 0 || ports_.back() <= 0) {
    stop();
    // Names the script when the program is an interpreter: for "python3 x.py" the message starts
    // with x.py.
    throw std::runtime_error(argv[argv.size() > 1 ? 1 : 0] + " did not start");
  }
}

local_server::~local_server() {
  stop();
}

void local_server::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int raw;
    waitpid(pid_, &raw, 0);
    // Makes a second call do nothing, so the destructor can follow an explicit stop().
    pid_ = -1;
  }
}

std::string local_server::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

namespace {

// Writes the state where the simulator reads it; the simulator's command line.
std::vector<std::string> simulator_argv(const temp_dir& dir, const json& state) {
  write_file_atomically(dir / "state.json", to_json_text(state));
  return {"python3", std::string(PINGOLO_SOURCE_DIR) + "/sim/icloud_sim.py",
          "--state", dir / "state.json",
          "--port",  "0",
          "--log",   dir / "log.jsonl"};
}

}  // namespace

// Needs `dir_` declared before `server_`: the folder must exist when the state is written, and it
// is removed after the server has stopped. Of the two port lines, the first serves url() and the
// second cn_url().
simulator::simulator(const json& state) : server_(simulator_argv(dir_, state), 2) {}

std::string simulator::cn_url() const {
  return "http://127.0.0.1:" + std::to_string(server_.port(1));
}

std::vector<json> simulator::log() const {
  std::vector<json> events;
  // Read afresh at each call, so later calls see new events; a log that can't be read counts as
  // empty.
  std::istringstream lines(read_file(dir_ / "log.jsonl").value_or(""));
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty()) events.push_back(json::parse(line));
  return events;
}

std::vector<json> simulator::requests(const std::string& prefix) const {
  std::vector<json> out;
  for (auto& e : log())
    if (e.value("event", "") == "request" && e.value("path", "").rfind(prefix, 0) == 0)
      out.push_back(e);
  return out;
}

int simulator::connections() const {
  int n = 0;
  for (auto& e : log())
    if (e.value("event", "") == "connect") ++n;
  return n;
}

run_result run_sandbox(const std::vector<std::string>& args, const std::string& home,
                       const simulator& sim, run_options options) {
  // Both URLs go in after the caller's entries and so win over them.
  options.env.emplace_back("PINGOLO_SANDBOX_URL", sim.url());
  options.env.emplace_back("PINGOLO_SANDBOX_CN_URL", sim.cn_url());
  return run_sandbox_program(args, home, std::move(options));
}
