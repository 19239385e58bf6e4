// The saved Apple ID: reading, writing, and the apple_id command end to end.
#include "account/account_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "data_folder.h"
#include "failure.h"
#include "files.h"
#include "support.h"

namespace {

// Points ID_FILE into a fresh folder for the length of a test.
class AppleIdFile : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = ID_FILE;
    ID_FILE = dir_ / "apple_id";
  }
  // Runs after a failed assertion too, so no later test in this process finds ID_FILE pointing
  // into a folder that went away with dir_.
  void TearDown() override { ID_FILE = saved_; }

  // directory_iterator promises no order, so comparing the result with a list holds only for at
  // most one entry, as the tests here expect.
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      names.push_back(e.path().filename().string());
    return names;
  }

  temp_dir dir_;

 private:
  std::string saved_;
};

struct load_case {
  const char* name;
  std::optional<std::string> content;  // absent: no file
  std::string apple_id;
};

TEST_F(AppleIdFile, LoadTrimsAndTreatsUnreadableAsNone) {
  const load_case cases[] = {
      {"no file", std::nullopt, ""},
      {"empty file", "", ""},
      {"bare ID", "id@example.com", "id@example.com"},
      {"spaces and a line end around", "  id@example.com \r\n", "id@example.com"},
      {"white space only", " \t\r\n", ""},
      {"Unicode white space only", "\u00A0\u3000\u2029\u2009\u1680\u205F", ""},
      {"Unicode white space around", "\u3000\u2002id@example.com\u00A0\u202F", "id@example.com"},
      {"inner space kept", " a b@example.com ", "a b@example.com"},
      {"zero-width space is no white space", "\u200Bid@example.com", "\u200Bid@example.com"},
      {"non-ASCII ID", "j\u00F6rg@example.com\n", "j\u00F6rg@example.com"},
      {"not UTF-8", "id\xFF@example.com", ""},
      {"truncated UTF-8", "id@example.com\xC3", ""},
      {"overlong UTF-8", "\xC0\xA0id@example.com", ""},
      {"surrogate in UTF-8", "\xED\xA0\x80id@example.com", ""},
  };
  for (const auto& c : cases) {
    // The rows share one path, so each must start without the previous row's file. When there is
    // none, as on the first row, remove just returns false.
    std::filesystem::remove(ID_FILE);
    if (c.content) write_file_atomically(ID_FILE, *c.content);
    EXPECT_EQ(load_apple_id(), c.apple_id) << c.name;
  }
}

TEST_F(AppleIdFile, FolderInPlaceOfFileCountsAsNone) {
  std::filesystem::create_directory(ID_FILE);
  EXPECT_EQ(load_apple_id(), "");
}

TEST_F(AppleIdFile, SaveWritesTrimmedIdWithoutLineEnd) {
  // 43 bytes against 15 for the new ID, so anything left over from the old file would show in the
  // comparison below.
  write_file_atomically(ID_FILE, "a-much-longer-previous-apple-id@example.com");
  save_apple_id("\u3000 new@example.com\t\n");
  // Reads the raw file: load_apple_id trims and would hide white space that had been stored.
  EXPECT_EQ(read_file(ID_FILE), "new@example.com");
  EXPECT_EQ(load_apple_id(), "new@example.com");
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"apple_id"}) << "no temporary file left";
}

TEST_F(AppleIdFile, SaveIntoMissingFolderRaisesAndLeavesNothing) {
  // The folder "gone" is never created, so the write has to fail. The empty fixture folder
  // afterwards rules out both a new subfolder and a stray temporary file.
  ID_FILE = dir_ / "gone/apple_id";
  EXPECT_THROW(save_apple_id("id@example.com"), failure);
  EXPECT_TRUE(folder_entries().empty());
}

struct command_case {
  const char* name;
  std::optional<std::string> content;  // absent: no file
  std::string out;
};

TEST(AppleIdCommand, PrintsSavedIdAsOneLine) {
  const command_case cases[] = {
      {"no file", std::nullopt, "\n"},
      {"spaces and a line end around", "  id@example.com \n", "id@example.com\n"},
      {"white space only", " \n\t \n", "\n"},
      {"non-ASCII ID", "\tj\u00F6rg@example.com", "j\u00F6rg@example.com\n"},
      {"line breaks inside, as they are", "a@example.com\nb\r\u2028c\n",
       "a@example.com\nb\r\u2028c\n"},
  };
  for (const auto& c : cases) {
    temp_dir home;
    if (c.content) {
      make_private_directories(home / ".pingolo");
      write_file_atomically(home / ".pingolo/apple_id", *c.content);
    }
    auto r = run_sandbox_program({"apple_id"}, home.path());
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
  }
}

// Files that would hang the reader or fill its memory count as no Apple ID.
TEST(AppleIdCommand, UnusualFilesCountAsNone) {
  const struct {
    const char* name;
    std::function<void(const std::string& path)> make;
  } cases[] = {
      {"FIFO", [](const std::string& p) { mkfifo(p.c_str(), 0600); }},
      {"link to /dev/zero", [](const std::string& p) { symlink("/dev/zero", p.c_str()); }},
      {"100 MiB",
       [](const std::string& p) {
         write_file_atomically(p, "id@example.com");
         truncate(p.c_str(), 100 << 20);
       }},
      {"longer than any Apple ID",
       [](const std::string& p) {
         write_file_atomically(p, std::string(1100, 'a') + "@example.com");
       }},
  };
  for (const auto& c : cases) {
    temp_dir home;
    make_private_directories(home / ".pingolo");
    c.make(home / ".pingolo/apple_id");
    run_options opt;
    opt.timeout_ms = 10000;
    auto r = run_sandbox_program({"apple_id"}, home.path(), opt);
    EXPECT_EQ(r.out, "\n") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
  }
}

}  // namespace
