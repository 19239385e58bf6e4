// Starting a child that nobody waits for: detached, silent, and reaped.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "failure.h"
#include "signin/front.h"

namespace {

namespace fs = std::filesystem;

// The process state letter from /proc (R, S, Z, …), or 0 once it is gone.
char state_of(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// True once the process has gone completely (reaped, not a zombie).
bool gone_within(int pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (state_of(pid) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(StartDetached, OwnSessionNullDeviceAndNothingElseOpen) {
  int pid = start_detached({"sleep", "30"});
  std::set<std::string> fds;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.insert(entry.path().filename().string());
    EXPECT_EQ(fs::read_symlink(entry.path()), "/dev/null") << "fd " << entry.path().filename();
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(getsid(pid), pid);
  kill(pid, SIGTERM);
  EXPECT_TRUE(gone_within(pid, std::chrono::seconds(5))) << "state " << state_of(pid);
}

TEST(StartDetached, ChildThatEndsLeavesNoZombie) {
  // It writes to both outputs; none of it may reach ours.
  int pid = start_detached({"sh", "-c", "echo out; echo err >&2"});
  EXPECT_TRUE(gone_within(pid, std::chrono::seconds(5))) << "state " << state_of(pid);
}

TEST(StartDetached, MissingProgramIsAFailure) {
  EXPECT_THROW(start_detached({"pingolo-no-such-program"}), failure);
}

}  // namespace
