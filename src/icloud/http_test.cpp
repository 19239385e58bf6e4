// The HTTP layer against a loopback stub (test/http_stub.py).
#include "icloud/http.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "deadline.h"
#include "failure.h"
#include "output.h"
#include "support.h"

namespace {

// The stub on a free loopback port.
struct stub_server : local_server {
  stub_server()
      : local_server({"python3", std::string(PINGOLO_SOURCE_DIR) + "/test/http_stub.py"}) {}
};

// The connect timeout stays at 2000 ms and only the total one varies. Plain HTTP has to be allowed
// here, since the client otherwise accepts https alone and would refuse the stub's URLs.
http_settings loopback(long timeout_ms = 5000) {
  return {2000, timeout_ms, true};
}

// Turns both outcomes into text, so a request that unexpectedly succeeds shows up in the
// comparison as "answered 200" instead of passing unnoticed.
std::string failure_of(http_client& http, const std::string& url) {
  try {
    auto r = http.send("GET", url, {}, std::nullopt, "beim Test");
    return "answered " + std::to_string(r.status);
  } catch (const failure& e) {
    return e.what();
  }
}

TEST(Http, RequestsWithoutAnAnswerFailClearly) {
  stub_server stub;
  struct {
    const char* name;
    http_settings settings;
    std::string url;
    std::string message;
  } cases[] = {
      {"total timeout", loopback(300), stub.url("/slow?ms=3000"), "Zeitüberschreitung beim Test"},
      {"connection refused", loopback(), "http://127.0.0.1:9/",
       "iCloud nicht erreichbar: Failed to connect to 127.0.0.1 port 9"},
      {"connection dropped", loopback(), stub.url("/close"),
       "iCloud nicht erreichbar: Empty reply from server"},
      {"file URL", loopback(), "file:///etc/passwd",
       "iCloud nicht erreichbar: Protocol \"file\" not supported"},
      {"plain HTTP where only HTTPS is allowed",
       {2000, 5000, false},
       stub.url("/echo"),
       "iCloud nicht erreichbar: Protocol \"http\" not supported"},
  };
  // A new client per case, because timeouts and allowed protocols are fixed when it is
  // constructed.
  for (auto& c : cases) {
    http_client http(c.settings);
    auto started = std::chrono::steady_clock::now();
    std::string got = failure_of(http, c.url);
    // Only the beginning is compared, as libcurl's own reason may go on after it. A message
    // shorter than the expected one still fails.
    EXPECT_EQ(got.substr(0, c.message.size()), c.message) << c.name << ": " << got;
    // The slow page is asked to take 3000 ms, so staying under two seconds shows that the 300 ms
    // timeout ended the request.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.name;
  }
}

// The deadline bounds the requests together: a quick request after it fails
// as a timeout too, until a new deadline starts.
TEST(Http, ServiceDeadlineEndsEveryRequestAfterIt) {
  stub_server stub;
  http_client http(loopback(5000));
  start_service_deadline(500);
  EXPECT_EQ(failure_of(http, stub.url("/slow?ms=3000")), "Zeitüberschreitung beim Test");
  // That request's timeout is the time left in whole milliseconds, so it may
  // end a moment before the deadline, when a quick request is still sent: the
  // next one waits until the deadline is past.
  while (service_time_left_ms().value_or(0) > 0) usleep(1000);
  EXPECT_EQ(failure_of(http, stub.url("/echo")), "Zeitüberschreitung beim Test");
  start_service_deadline(5000);
  EXPECT_EQ(failure_of(http, stub.url("/echo")), "answered 200");
  start_service_deadline(0);
}

TEST(Http, StatusHeadersAndNoRedirects) {
  stub_server stub;
  http_client http(loopback());
  auto r = http.send("GET", stub.url("/status/503"), {}, std::nullopt, "beim Test");
  // An error status is an answer too: send returns it and raises only when none came.
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "status 503");
  r = http.send("GET", stub.url("/dup"), {}, std::nullopt, "beim Test");
  // Each header line overwrites the earlier one of the same name, so the last value stays.
  EXPECT_EQ(r.header("x-dup"), "two");
  r = http.send("GET", stub.url("/redirect?to=file:///etc/passwd"), {}, std::nullopt, "beim Test");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.body, "moved");
  // The count adds up over the three requests: 1 + 0 + 0.
  EXPECT_EQ(http.connections_opened(), 1) << "one connection, reused";
}

TEST(Http, MethodsAndBodies) {
  stub_server stub;
  http_client http(loopback());
  struct {
    const char* name;
    std::string method;
    std::optional<std::string> body;
    std::string content_length;  // "" when none is sent
  } cases[] = {
      {"GET", "GET", std::nullopt, ""},
      {"POST with a body", "POST", R"({"a": 1})", "8"},
      {"POST with an empty body", "POST", "", "0"},
      {"PUT with an empty body", "PUT", "", "0"},
  };
  // One client serves all cases in turn, so a method or body left over from the previous request
  // would show.
  for (auto& c : cases) {
    auto r = http.send(c.method, stub.url("/echo"), {"X-Test: 1"}, c.body, "beim Test");
    json echo = parse_json(r.body);
    EXPECT_EQ(echo["method"], c.method) << c.name;
    // A missing body and an empty one both compare as "" here; the content length below tells them
    // apart.
    EXPECT_EQ(echo["body"], c.body.value_or("")) << c.name;
    EXPECT_EQ(echo["headers"].value("content-length", ""), c.content_length) << c.name;
    EXPECT_EQ(echo["headers"].value("x-test", ""), "1") << c.name;
    EXPECT_FALSE(echo["headers"].contains("expect")) << c.name;
  }
}

// Every request announces a current desktop Safari on macOS: Apple's edges
// have begun to refuse stale client identities.
TEST(Http, AnnouncesACurrentSafari) {
  stub_server stub;
  http_client http(loopback());
  for (const char* method : {"GET", "POST"}) {
    auto r =
        http.send(method, stub.url("/echo"), {"Accept: application/json"},
                  std::string(method) == "POST" ? std::optional<std::string>("{}") : std::nullopt,
                  "beim Test");
    EXPECT_EQ(parse_json(r.body)["headers"].value("user-agent", ""),
              "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like "
              "Gecko) Version/26.2 Safari/605.1.15")
        << method;
  }
}

// Cookies saved from one handle and given to the next come back byte for byte,
// quotes included; lines that are libcurl command words are not obeyed.
TEST(Http, CookiesSurviveAHandover) {
  stub_server stub;
  std::vector<std::string> lines;
  {
    http_client first(loopback());
    first.send("GET", stub.url("/cookie"), {}, std::nullopt, "beim Test");
    lines = first.cookies();
  }
  ASSERT_EQ(lines.size(), 2u);
  http_client second(loopback());
  second.add_cookies(lines);
  // None of these holds a tab, so add_cookies skips them. Passed on to libcurl, "ALL" would erase
  // the cookies just added.
  second.add_cookies({"ALL", "SESS", "RELOAD", "Set-Cookie: plain=2"});
  auto r = second.send("GET", stub.url("/echo"), {}, std::nullopt, "beim Test");
  std::string cookie = parse_json(r.body)["headers"].value("cookie", "");
  EXPECT_NE(cookie.find("q=\"v=2:t=a/b+c==\""), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("plain=1"), std::string::npos) << cookie;
}

}  // namespace
