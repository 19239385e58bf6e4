#include "icloud/session_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "files.h"
#include "support.h"

// Failure messages show a session's tokens, record and cookies. GoogleTest
// finds it beside saved_session, in the global namespace.
void PrintTo(const saved_session& s, std::ostream* out);
void PrintTo(const saved_session& s, std::ostream* out) {
  *out << "{" << s.session_token << ", " << s.trust_token << ", " << s.scnt << ", "
       << s.account_record << ", cookies:";
  for (const auto& c : s.cookies) *out << " [" << c << "]";
  *out << "}";
}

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
  s.client_id = "auth-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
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
}

// The file as it is written, byte for byte: the field names, their order, the
// marks as "yes" or empty, the stamps beside the fields and the cookies. Files
// written by earlier versions load with it, so it stays as it is.
TEST(SessionStore, TheFileAsWritten) {
  temp_dir dir;
  saved_session s;
  s.session_token = "tok";
  s.trust_token = "trust";
  s.scnt = "scnt";
  s.session_id = "sid";
  s.auth_attributes = "attr";
  s.account_country = "DEU";
  s.client_id = "auth-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  s.account_record = R"({"dsInfo": {"dsid": "1"}})";
  s.cookies = {".icloud.com\tTRUE\t/\tTRUE\t0\tX-APPLE-WEBAUTH-TOKEN\tw",
               ".icloud.com\tTRUE\t/\tTRUE\t0\tbin\t\xff"};
  s.region = "cn";
  s.password_rejected = true;
  s.security_key = true;
  s.key_names = "Key A, Key B";
  s.throttled_until = "1700000000";
  s.slow_members = R"({"m1": 1700000000})";
  session_stamps stamps;
  stamps.fields = {{"session_token", 11}, {"account_record", 12}, {"password_rejected", 13}};
  stamps.cookies = {{".icloud.com\t/\tbin", 21}};
  stamps.record_origin = 5;
  std::string path = dir / "s.json";
  save_session(path, s, stamps);
  EXPECT_EQ(*read_file(path), R"({
 "session_token": "tok",
 "trust_token": "trust",
 "scnt": "scnt",
 "session_id": "sid",
 "auth_attributes": "attr",
 "account_country": "DEU",
 "client_id": "auth-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",
 "account_record": "{\"dsInfo\": {\"dsid\": \"1\"}}",
 "region": "cn",
 "password_rejected": "yes",
 "account_locked": "",
 "security_key": "yes",
 "key_names": "Key A, Key B",
 "throttled_until": "1700000000",
 "slow_members": "{\"m1\": 1700000000}",
 "cookies": [
  ".icloud.com\tTRUE\t/\tTRUE\t0\tX-APPLE-WEBAUTH-TOKEN\tw",
  {
   "base64": "LmljbG91ZC5jb20JVFJVRQkvCVRSVUUJMAliaW4J/w=="
  }
 ],
 "received": {
  "session_token": 11,
  "trust_token": 0,
  "scnt": 0,
  "session_id": 0,
  "auth_attributes": 0,
  "account_country": 0,
  "client_id": 0,
  "account_record": 12,
  "region": 0,
  "password_rejected": 13,
  "account_locked": 0,
  "security_key": 0,
  "key_names": 0,
  "throttled_until": 0,
  "slow_members": 0
 },
 "cookies_received": [
  0,
  21
 ],
 "record_origin": 5
}
)");
}

// A mark is "yes" or empty in the file, and a file without it (written before
// the mark was kept) is one without the mark: each comes back as it was.
TEST(SessionStore, MarksComeBackAsWritten) {
  struct {
    const char* name;
    std::optional<std::string> text;  // absent: no such field in the file
    std::string saved_again;
  } cases[] = {
      {"set", "yes", "yes"},
      {"empty", "", ""},
      {"absent", std::nullopt, ""},
  };
  for (const char* mark : {"password_rejected", "account_locked", "security_key"})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(mark) + ": " + c.name);
      temp_dir dir;
      json doc = {{"session_token", "tok"}};
      if (c.text) doc[mark] = *c.text;
      write_file_atomically(dir / "old.json", doc.dump());
      auto back = load_stamped_session(dir / "old.json");
      ASSERT_TRUE(back.has_value());
      save_session(dir / "new.json", back->session, back->stamps);
      json again = parse_json(*read_file(dir / "new.json"));
      for (const char* other : {"password_rejected", "account_locked", "security_key"})
        EXPECT_EQ(again[other], other == std::string(mark) ? c.saved_again : "") << other;
    }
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
      {"nested too deep",
       R"({"cookies": )" + std::string(100000, '[') + std::string(100000, ']') + "}"},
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
