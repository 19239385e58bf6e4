// Starting a child that nobody waits for: detached, silent, and reaped.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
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

// The child's open descriptors, each with what it points at. Entries that
// close while we look are skipped.
std::map<std::string, std::string> open_files_of(int pid) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    std::error_code gone;
    auto target = fs::read_symlink(it->path(), gone);
    if (!gone) files[it->path().filename().string()] = target.string();
  }
  return files;
}

TEST(StartDetached, OwnSessionNullDeviceAndNothingElseOpen) {
  int pid = start_detached({"sleep", "30"});
  // Right after the start the dynamic loader and the locale set-up still open
  // and close files of their own; a descriptor we leaked would stay open.
  const std::map<std::string, std::string> expected{
      {"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
  auto files = open_files_of(pid);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (files != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    files = open_files_of(pid);
  }
  EXPECT_EQ(files, expected);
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
