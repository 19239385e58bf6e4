#include "icloud/session_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "files.h"
#include "support.h"

namespace {

TEST(SessionStore, FileNamesCannotBeSteered) {
  struct {
    const char* name;
    std::string a, b;
    bool same;
  } cases[] = {
      {"letter case is one account", "Anna@Example.com", "anna@example.com", true},
      {"different accounts", "anna@example.com", "anna@example.co", false},
      {"path characters", "../../etc/passwd", "..", false},
      {"slash and NUL", std::string("a/b\0c", 5), "a/b", false},
  };
  for (auto& c : cases) {
    std::string fa = session_file("/dir", c.a), fb = session_file("/dir", c.b);
    for (auto& f : {fa, fb})
      EXPECT_TRUE(std::regex_match(f, std::regex("/dir/[0-9a-f]{64}\\.json"))) << c.name << f;
    EXPECT_EQ(fa == fb, c.same) << c.name;
  }
}

TEST(SessionStore, RoundTripKeepsEveryByte) {
  temp_dir dir;
  saved_session s;
  s.session_token = "tok/+=";
  s.trust_token = "trust";
  s.scnt = "scnt-1";
  s.session_id = "sid";
  s.auth_attributes = "attr";
  s.account_country = "DEU";
  s.client_id = new_client_id();
  s.cookies = {
      "127.0.0.1\tFALSE\t/\tFALSE\t0\tX-APPLE-WEBAUTH-TOKEN\t\"v=2:t=abc\"",
      std::string("#HttpOnly_.icloud.com\tTRUE\t/\tTRUE\t1999999999\tbin\t\xff\x01 \"x\"")};
  std::string path = dir / "s.json";
  save_session(path, s);
  auto back = load_session(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::regex_match(
      s.client_id,
      std::regex("auth-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << s.client_id;
}

// A file that is not a session of ours is ignored, never trusted in part.
TEST(SessionStore, ForeignFilesAreIgnored) {
  temp_dir dir;
  struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"torn", R"({"session_token": "abc", "cook)"},
      {"not an object", "[1, 2]"},
      {"token of the wrong type", R"({"session_token": 5})"},
      {"cookies not a list", R"({"cookies": "x"})"},
      {"cookie of the wrong type", R"({"cookies": [1]})"},
      {"nested too deep", R"({"cookies": )" + std::string(100000, '[') + std::string(100000, ']') +
                              "}"},
  };
  for (auto& c : cases) {
    write_file_atomically(dir / "s.json", c.text);
    EXPECT_FALSE(load_session(dir / "s.json").has_value()) << c.name;
  }
  EXPECT_FALSE(load_session(dir / "missing.json").has_value());
}

// Tokens stay private even when the file was loosened, and a file that is no
// session (a FIFO, a link to a device, something huge) is passed over at once.
TEST(SessionStore, LoadingKeepsTheFilePrivateAndSkipsUnusualFiles) {
  temp_dir dir;
  saved_session s;
  s.session_token = "tok";
  std::string path = dir / "s.json";
  save_session(path, s);
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(load_session(path), s);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir / "zero.json").c_str()), 0);
  write_file_atomically(dir / "huge.json", "{}");
  ASSERT_EQ(truncate((dir / "huge.json").c_str(), 1 << 20), 0);
  for (const char* name : {"fifo.json", "zero.json", "huge.json"})
    EXPECT_FALSE(load_session(dir / name).has_value()) << name;
}

}  // namespace
