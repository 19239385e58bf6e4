// Reading and writing the stored files: what counts as a readable file, and
// what an atomic replacement keeps and cleans up.
#include "files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "failure.h"
#include "support.h"

namespace {

// Each test builds a state on disk inside a temp_dir, calls one of the file helpers and then looks
// at what is left: content, mode bits or the names in the folder. Most fixtures come from put,
// which uses plain stdio, so they don't depend on the code being tested. The assertion in put ends
// only put itself, so a test runs on after a failed set-up. Comparing the whole set from entries
// catches a leftover file as well as a missing one.
void put(const std::string& path, const std::string& content) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_TRUE(f) << path;
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

// Bare names in a set, so the unspecified order of directory iteration doesn't matter. Names with
// a leading dot are included.
std::set<std::string> entries(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.insert(e.path().filename().string());
  return names;
}

// In `content`, nullopt means the path counts as absent, while "" means an empty file was read
// with success.
struct read_case {
  const char* name;
  std::function<void(const std::string& path)> make;
  size_t max_size;
  std::optional<std::string> content;
};

TEST(ReadFile, OnlyRegularFilesWithinTheLimit) {
  const read_case cases[] = {
      {"missing", [](const std::string&) {}, 100, std::nullopt},
      {"within the limit", [](const std::string& p) { put(p, "abc"); }, 100, "abc"},
      {"exactly the limit", [](const std::string& p) { put(p, "abc"); }, 3, "abc"},
      {"one byte over", [](const std::string& p) { put(p, "abcd"); }, 3, std::nullopt},
      {"empty", [](const std::string& p) { put(p, ""); }, 0, ""},
      {"huge (sparse)", [](const std::string& p) { put(p, ""), truncate(p.c_str(), 100 << 20); },
       1024, std::nullopt},
      // Without a writer a FIFO would block the reader for ever.
      {"FIFO", [](const std::string& p) { mkfifo(p.c_str(), 0600); }, 1024, std::nullopt},
      {"link to an endless device",
       [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }, 1024,
       std::nullopt},
      {"directory", [](const std::string& p) { mkdir(p.c_str(), 0700); }, 1024, std::nullopt},
      {"link to a regular file",
       [](const std::string& p) {
         put(p + ".real", "via link");
         ASSERT_EQ(symlink((p + ".real").c_str(), p.c_str()), 0);
       },
       1024, "via link"},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps the path free: mkfifo, symlink and mkdir all fail on a name
    // that exists.
    temp_dir dir;
    std::string path = dir / "file";
    c.make(path);
    EXPECT_EQ(read_file(path, c.max_size), c.content) << c.name;
    EXPECT_EQ(read_private_file(path, c.max_size), c.content) << c.name;
  }
}

TEST(ReadFile, PrivateReadTightensALooseMode) {
  temp_dir dir;
  std::string path = dir / "session.json";
  put(path, "{}");
  // Set explicitly, since the mode a new file gets depends on the umask.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(read_file(path, 100), "{}");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "a plain read changes nothing";
  EXPECT_EQ(read_private_file(path, 100), "{}");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(WriteFileAtomically, SymbolicLinksStayAndLeadTheWrite) {
  temp_dir dir;
  ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0700), 0);
  put(dir / "elsewhere/real", "old");
  // A relative target is resolved from the link's own folder, not from the working directory; the
  // second link covers an absolute target that doesn't exist yet.
  ASSERT_EQ(symlink("elsewhere/real", (dir / "apple_id").c_str()), 0);
  ASSERT_EQ(symlink((dir / "elsewhere/new").c_str(), (dir / "dangling").c_str()), 0);

  write_file_atomically(dir / "apple_id", "new@example.com");
  write_file_atomically(dir / "dangling", "made");

  for (const char* link : {"apple_id", "dangling"}) {
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report the regular file behind it.
    ASSERT_EQ(lstat((dir / link).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << link << " is still a link";
  }
  EXPECT_EQ(read_file(dir / "elsewhere/real"), "new@example.com");
  EXPECT_EQ(read_file(dir / "elsewhere/new"), "made");
  EXPECT_EQ(entries(dir / "elsewhere"), (std::set<std::string>{"real", "new"}));
}

TEST(WriteFileAtomically, StaleTemporaryFilesGoLiveOnesStay) {
  temp_dir dir;
  const std::string stale_own = "s.json.tmp-0123456789abcdef";
  const std::string stale_other = "devices_cache.json.tmp-fedcba9876543210";
  const std::string live = "s.json.tmp-00000000000000ff";
  // Near misses of the temporary name, which ends in 16 lowercase hex digits: uppercase digits, 6
  // digits, 18 digits, and no file name before the suffix.
  const std::set<std::string> not_ours = {"s.json.tmp-0123456789ABCDEF", "s.json.tmp-012345",
                                          "notes.tmp-0123456789abcdefff", ".tmp-0123456789abcdef"};
  for (const auto& name : not_ours) put(dir / name, "x");
  put(dir / stale_own, "session token");
  put(dir / stale_other, "[]");
  // A write under way in another run holds its lock.
  put(dir / live, "");
  int held = open((dir / live).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // A flock belongs to the open file description, so it also conflicts with a second open in this
  // same process. That lets the test play the other run.
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  write_file_atomically(dir / "s.json", "{}");
  // Closing drops the lock, so this must come after the write; earlier, the live file would count
  // as stale.
  close(held);

  // A write tidies the copies of its own file; another file's go with the
  // next write of that file.
  std::set<std::string> expected = not_ours;
  expected.insert({"s.json", live, stale_other});
  EXPECT_EQ(entries(dir.path()), expected);
  // The live file is unlocked by now but still stays, because it is a copy of s.json and not of
  // the file written here.
  write_file_atomically(dir / "devices_cache.json", "[]");
  expected.erase(stale_other);
  expected.insert("devices_cache.json");
  EXPECT_EQ(entries(dir.path()), expected);

  // Deleting the stored files then leaves no copy of them behind.
  std::filesystem::remove(dir / live);
  std::filesystem::remove(dir / "s.json");
  std::filesystem::remove(dir / "devices_cache.json");
  for (const auto& name : not_ours) std::filesystem::remove(dir / name);
  EXPECT_TRUE(entries(dir.path()).empty());
}

// A stored file may be a link into someone else's folder (the device cache
// into a synced folder): writing it tidies only the stale copies of that very
// file there, never the folder's other files of the same shape.
TEST(WriteFileAtomically, TidiesOnlyCopiesOfItsOwnFile) {
  temp_dir home, elsewhere;
  const std::string users_file = elsewhere / "photo.jpg.tmp-0123456789abcdef";
  const std::string our_stale_copy = elsewhere / "list.json.tmp-fedcba9876543210";
  write_file_atomically(users_file, "the user's");
  write_file_atomically(our_stale_copy, "left by a killed run");
  ASSERT_EQ(symlink((elsewhere / "list.json").c_str(), (home / "devices_cache.json").c_str()), 0);
  // The stale copies are those named after the link's target, list.json, in the target's folder.
  write_file_atomically(home / "devices_cache.json", "[]");
  EXPECT_EQ(read_file(elsewhere / "list.json"), "[]");
  EXPECT_EQ(read_file(users_file), "the user's");
  EXPECT_FALSE(read_file(our_stale_copy).has_value());
}

TEST(MakePrivateDirectory, NeverCreatesItsParent) {
  temp_dir dir;
  EXPECT_THROW(make_private_directory(dir / "home/.pingolo"), failure);
  // The refused call must not leave the missing parent behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "home"));
  make_private_directory(dir / "home");
  make_private_directory(dir / "home");  // existing: no error
  struct stat st;
  ASSERT_EQ(stat((dir / "home").c_str(), &st), 0);
  // Masked with 0777 because a new directory can inherit the set-group-ID bit from its parent.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// One holder at a time per folder, and a folder inside a held one is a lock
// of its own (a save within the sign-in turn). A waiting taker gets the lock
// once the holder lets go; one whose wait runs out is told so, and holds
// nothing.
TEST(FolderLock, OneHolderPerFolder) {
  temp_dir dir;
  make_private_directory(dir / "inner");
  {
    folder_lock outer(dir.path(), std::chrono::milliseconds(0));
    ASSERT_TRUE(outer.held());
    folder_lock inner(dir / "inner", std::chrono::milliseconds(0));
    EXPECT_TRUE(inner.held());
    folder_lock second(dir.path(), std::chrono::milliseconds(20));
    EXPECT_FALSE(second.held());
    EXPECT_TRUE(second.waited_out());
    EXPECT_EQ(second.open_error(), 0);
  }
  auto holder = std::make_unique<folder_lock>(dir.path(), std::chrono::milliseconds(0));
  ASSERT_TRUE(holder->held());
  std::thread let_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    holder.reset();
  });
  folder_lock waiter(dir.path(), std::chrono::seconds(30));
  let_go.join();
  EXPECT_TRUE(waiter.held());
  EXPECT_FALSE(waiter.waited_out());
}

// A folder that can't be opened is no lock: the caller learns why.
TEST(FolderLock, AFolderThatCannotBeOpened) {
  temp_dir dir;
  put(dir / "file", "x");
  struct {
    const char* name;
    std::string folder;
    int error;
  } cases[] = {
      {"missing", dir / "missing", ENOENT},
      {"a file", dir / "file", ENOTDIR},
  };
  for (const auto& c : cases) {
    folder_lock lock(c.folder, std::chrono::milliseconds(0));
    EXPECT_FALSE(lock.held()) << c.name;
    EXPECT_FALSE(lock.waited_out()) << c.name;
    EXPECT_EQ(lock.open_error(), c.error) << c.name;
  }
}

}  // namespace
