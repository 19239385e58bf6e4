#include "icloud/session_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <regex>
#include <thread>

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
  s.password_rejected = "yes";
  s.security_key = "yes";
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

namespace {

const std::string VERIFIED_RECORD =
    R"({"dsInfo": {"dsid": "1", "hsaVersion": 2}, "hsaChallengeRequired": false, "hsaTrustedBrowser": true})";
const std::string WAITING_RECORD =
    R"({"dsInfo": {"dsid": "1", "hsaVersion": 2}, "hsaChallengeRequired": true, "hsaTrustedBrowser": false})";

std::string cookie(const std::string& name, const std::string& value) {
  return ".icloud.com\tTRUE\t/\tTRUE\t0\t" + name + "\t" + value;
}

// Stamps are microseconds of the clock: a step later is a tick later.
void tick() {
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

saved_session session_of(const std::string& token, const std::string& record,
                         std::vector<std::string> cookies, const std::string& trust = "") {
  saved_session s;
  s.session_token = token;
  s.trust_token = trust;
  s.account_record = record;
  s.cookies = std::move(cookies);
  std::sort(s.cookies.begin(), s.cookies.end());
  return s;
}

// Two sign-ins at once: A's code is confirmed while B still holds its view of
// a session that waits for a code. Whichever order the saves come in, B's
// stale view never replaces A's verified session.
TEST(SessionStore, AFinishedSignInOutlivesAStaleOne) {
  for (bool waiting_saves_first : {false, true}) {
    SCOPED_TRACE(waiting_saves_first ? "B saves before and after A" : "B saves after A");
    temp_dir dir;
    std::string path = dir / "s.json";
    session_keeper(path).save(session_of("t0", WAITING_RECORD, {cookie("W", "0")}));
    tick();
    session_keeper a(path), b(path);
    saved_session b_view = session_of("tB", WAITING_RECORD, {cookie("W", "B")});
    if (waiting_saves_first) {
      b.save(b_view);
      tick();
    }
    saved_session a_view = session_of("tA", VERIFIED_RECORD, {cookie("W", "A")}, "trustA");
    a.save(a_view);
    tick();
    b_view.scnt = "rotated";  // B's window is cancelled a moment later
    b.save(b_view);
    EXPECT_EQ(load_session(path), a_view);
  }
}

// The other way round: a run that loaded a verified session and found it
// refused (a revoked session, signed in again and now waiting for a code)
// replaces it; a run still holding that verified session leaves the
// successor in place; a later verification replaces the waiting one again.
TEST(SessionStore, AWaitingSessionReplacesTheVerifiedOneItFoundRefused) {
  temp_dir dir;
  std::string path = dir / "s.json";
  session_keeper(path).save(session_of("t0", VERIFIED_RECORD, {cookie("W", "0")}, "trust0"));
  tick();
  session_keeper refused(path), stale(path);
  saved_session waiting = session_of("t1", WAITING_RECORD, {cookie("W", "1")}, "trust0");
  refused.save(waiting);
  EXPECT_EQ(load_session(path), waiting);
  tick();
  saved_session stale_view = stale.loaded();
  stale_view.cookies.push_back(cookie("FMIP", "x"));
  stale.save(stale_view);
  EXPECT_EQ(load_session(path), waiting);
  tick();
  saved_session verified = session_of("t2", VERIFIED_RECORD, {cookie("W", "2")}, "trust2");
  refused.save(verified);
  EXPECT_EQ(load_session(path), verified);
}

// Two runs renewed the session one after the other (each saves what it got
// at once), then the first saves again with a later change of its own: the
// newer token and cookie stay, the first run's later cookie is added, and a
// cookie the newer renewal dropped stays dropped.
TEST(SessionStore, NewerTokensAndCookiesWin) {
  temp_dir dir;
  std::string path = dir / "s.json";
  session_keeper(path).save(
      session_of("t0", VERIFIED_RECORD, {cookie("W", "0"), cookie("OLD", "o")}));
  tick();
  session_keeper x(path), y(path);
  saved_session x_view = session_of("tX", VERIFIED_RECORD, {cookie("W", "X"), cookie("OLD", "o")});
  x.save(x_view);
  tick();
  saved_session y_view = session_of("tY", VERIFIED_RECORD, {cookie("W", "Y")});
  y.save(y_view);
  tick();
  x_view.cookies.push_back(cookie("FMIP", "x"));
  x.save(x_view);
  EXPECT_EQ(load_session(path),
            session_of("tY", VERIFIED_RECORD, {cookie("W", "Y"), cookie("FMIP", "x")}));
}

// Whatever a hostile or broken service hands out, the writer makes a file its
// own reader takes back: the session stays, with its marks, at the cost of
// what does not fit.
TEST(SessionStore, EveryFileWrittenIsReadBack) {
  saved_session marked = session_of("tok", VERIFIED_RECORD, {cookie("X-APPLE-WEBAUTH-TOKEN", "w")});
  marked.security_key = "yes";
  marked.key_names = "Key";
  struct {
    const char* name;
    std::function<void(saved_session&)> change;
  } cases[] = {
      {"a cookie flood (600 KiB)",
       [](saved_session& s) {
         for (int i = 0; i < 150; ++i)
           s.cookies.push_back(cookie("Flood" + std::to_string(i), std::string(4000, 'x')));
       }},
      {"cookies that need escaping",
       [](saved_session& s) {
         for (int i = 0; i < 150; ++i)
           s.cookies.push_back(cookie("Ctl" + std::to_string(i), std::string(1000, '\x01')));
       }},
      {"cookies that are no UTF-8",
       [](saved_session& s) {
         for (int i = 0; i < 150; ++i)
           s.cookies.push_back(cookie("Bin" + std::to_string(i), std::string(3000, '\xff')));
       }},
      {"long key names (700 KiB)",
       [](saved_session& s) { s.key_names = std::string(700 * 1024, 'k'); }},
      {"every field huge",
       [](saved_session& s) {
         s.scnt = s.session_id = s.auth_attributes = s.account_country =
             std::string(100000, '\x02');
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    std::string path = dir / "s.json";
    saved_session s = marked;
    c.change(s);
    std::sort(s.cookies.begin(), s.cookies.end());
    session_keeper(path).save(s);
    auto back = load_session(path);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->session_token, "tok");
    EXPECT_EQ(back->security_key, "yes");
    EXPECT_EQ(back->account_record, VERIFIED_RECORD);
    EXPECT_NE(std::find(back->cookies.begin(), back->cookies.end(),
                        cookie("X-APPLE-WEBAUTH-TOKEN", "w")),
              back->cookies.end())
        << "the service's own cookies are kept first";
  }
}

// Stamps that can't be trusted: a number the reader refuses outright costs
// that stamp (0), never the session; a stamp ahead of the clock does not
// outweigh a later change.
TEST(SessionStore, StampsAheadOfTheClockOrUnreadable) {
  auto now_us = [] {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  };
  const long long day = 86'400'000'000LL;
  struct {
    const char* name;
    std::string stamp;  // JSON text put in place of every stamp
  } cases[] = {
      {"a day ahead", std::to_string(now_us() + day)},
      {"ten years ahead", std::to_string(now_us() + 3653 * day)},
      {"unreadable", "1e999"},
      {"too many digits", "123456789012345678901234567890"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    std::string path = dir / "s.json";
    saved_session old = session_of("t0", VERIFIED_RECORD, {cookie("W", "0")});
    old.password_rejected = "yes";
    session_keeper(path).save(old);
    std::string text = *read_file(path);
    text = std::regex_replace(text, std::regex(R"(([:\[,]\s*)-?[0-9]{6,})"), "$1\x01");
    for (size_t at = text.find('\x01'); at != std::string::npos; at = text.find('\x01', at))
      text.replace(at, 1, c.stamp);
    write_file_atomically(path, text);
    ASSERT_EQ(load_session(path), old) << text;

    // Another run loaded the same file and saves first; then ours: each
    // change outweighs the stamps it loaded, and both stay.
    session_keeper other(path), ours(path);
    saved_session theirs = other.loaded();
    theirs.scnt = "theirs";
    other.save(theirs);
    tick();
    saved_session mine = ours.loaded();
    mine.password_rejected.clear();
    mine.session_token = "t1";
    mine.cookies = {cookie("W", "1")};
    ours.save(mine);
    saved_session both = mine;
    both.scnt = "theirs";
    EXPECT_EQ(load_session(path), both);
  }
}

}  // namespace
