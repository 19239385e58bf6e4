#include "icloud/session_keeper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "files.h"
#include "support.h"

// Failure messages show a session's tokens, record and cookies (defined
// beside the session file's tests).
void PrintTo(const saved_session& s, std::ostream* out);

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
TEST(SessionKeeper, AFinishedSignInOutlivesAStaleOne) {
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
TEST(SessionKeeper, AWaitingSessionReplacesTheVerifiedOneItFoundRefused) {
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
TEST(SessionKeeper, NewerTokensAndCookiesWin) {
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
TEST(SessionKeeper, EveryFileWrittenIsReadBack) {
  saved_session marked = session_of("tok", VERIFIED_RECORD, {cookie("X-APPLE-WEBAUTH-TOKEN", "w")});
  marked.security_key = true;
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
    EXPECT_TRUE(back->security_key);
    EXPECT_EQ(back->account_record, VERIFIED_RECORD);
    EXPECT_NE(
        std::find(back->cookies.begin(), back->cookies.end(), cookie("X-APPLE-WEBAUTH-TOKEN", "w")),
        back->cookies.end())
        << "the service's own cookies are kept first";
  }
}

// Stamps that can't be trusted: a number the reader refuses outright costs
// that stamp (0), never the session; a stamp ahead of the clock does not
// outweigh a later change.
TEST(SessionKeeper, StampsAheadOfTheClockOrUnreadable) {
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
    old.password_rejected = true;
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
    mine.password_rejected = false;
    mine.session_token = "t1";
    mine.cookies = {cookie("W", "1")};
    ours.save(mine);
    saved_session both = mine;
    both.scnt = "theirs";
    EXPECT_EQ(load_session(path), both);
  }
}

}  // namespace
