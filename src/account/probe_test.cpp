// The reachability probe on loopback sockets.
#include "account/probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The counts show where the probe stopped, which its result alone can't: 1 and 0 in the first case
// mean open_b was left alone.
TEST(Probe, EndpointsInOrder) {
  loopback_socket open_a(true), open_b(true), closed(false);
  struct probe_case {
    const char* name;
    std::vector<probe_endpoint> endpoints;
    bool reachable;
    int connections_a, connections_b;  // connections the probe left on each listener
  } cases[] = {
      {"first endpoint answers: the second is not tried",
       {{"127.0.0.1", open_a.port()}, {"127.0.0.1", open_b.port()}},
       true,
       1,
       0},
      {"first refuses, second answers",
       {{"127.0.0.1", closed.port()}, {"127.0.0.1", open_b.port()}},
       true,
       0,
       1},
      {"host name resolved to the listening address", {{"localhost", open_a.port()}}, true, 1, 0},
      {"both refuse", {{"localhost", closed.port()}, {"127.0.0.1", closed.port()}}, false, 0, 0},
      {"no endpoints", {}, false, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probe_endpoints(c.endpoints, 3000), c.reachable) << c.name;
    for (auto [listener, want] :
         {std::pair{&open_a, c.connections_a}, {&open_b, c.connections_b}}) {
      int got = 0;
      // Empties the queue, since the cases share both listeners: a connection left over here would
      // be counted in the next case.
      for (int fd; (fd = listener->accept_waiting()) >= 0; ++got) {
        // Closed by the probe without a byte sent: the stream ends at once.
        char byte;
        // A closed stream counts as readable, so poll gives 1 and read then gives 0; a byte sent
        // by the probe would make read give 1.
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 2000), 1) << c.name << ": the probe kept the connection open";
        EXPECT_EQ(read(fd, &byte, 1), 0) << c.name << ": the probe sent data";
        close(fd);
      }
      EXPECT_EQ(got, want) << c.name;
    }
  }
}

TEST(Probe, ConnectTimeoutPerEndpoint) {
  // A listener whose queue is full drops new connection attempts, as an
  // unreachable host does: each endpoint must give up after the timeout.
  loopback_socket stuck(true, 0);
  // Held open until both attempts are over, as these connections keep the queue full.
  auto fillers = fill_queue(stuck.port());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_endpoints({{"127.0.0.1", stuck.port()}, {"127.0.0.1", stuck.port()}}, 300));
  double took = seconds_since(start);
  // Two endpoints at 300 ms take about 0.6 s; one timeout shared by both would end near 0.3 s and
  // fail here.
  EXPECT_GE(took, 0.55) << "both endpoints must get their own timeout";
  EXPECT_LT(took, 2.0) << "the connect timeout was not kept";
  for (int fd : fillers) close(fd);
}

TEST(Probe, HasInternetUsesTheSandboxEndpoints) {
  loopback_socket listening(true), closed(false);
  {
    scoped_env url("PINGOLO_SANDBOX_URL", "http://127.0.0.1:" + std::to_string(listening.port()));
    EXPECT_TRUE(has_internet());
  }
  {
    scoped_env url("PINGOLO_SANDBOX_URL", "http://127.0.0.1:" + std::to_string(closed.port()));
    EXPECT_FALSE(has_internet());
  }
}

}  // namespace
