#include "account/probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

using probe_clock = std::chrono::steady_clock;

// One non-blocking connect, waited for until `deadline`. The socket is closed
// straight away either way: the probe only asks whether a connection opens.
bool connect_before(const addrinfo& address, probe_clock::time_point deadline) {
  // socket() then fcntl(): macOS has no SOCK_NONBLOCK or SOCK_CLOEXEC.
  int fd = socket(address.ai_family, address.ai_socktype, address.ai_protocol);
  if (fd < 0) return false;
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    close(fd);
    return false;
  }
  bool connected = false;
  if (connect(fd, address.ai_addr, address.ai_addrlen) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - probe_clock::now());
      if (left.count() <= 0) break;
      int ready = poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 1) {
        int error = 0;
        socklen_t length = sizeof error;
        connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
      }
      break;
    }
  }
  close(fd);
  return connected;
}

bool reachable(const probe_endpoint& endpoint, long timeout_ms) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port = std::to_string(endpoint.port);
  if (getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  // The timeout covers the endpoint as a whole, not each of its addresses.
  auto deadline = probe_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool ok = false;
  for (const addrinfo* a = found; a && !ok && probe_clock::now() < deadline; a = a->ai_next)
    ok = connect_before(*a, deadline);
  freeaddrinfo(found);
  return ok;
}

}  // namespace

bool probe_endpoints(const std::vector<probe_endpoint>& endpoints, long timeout_ms) {
  for (const auto& endpoint : endpoints)
    if (reachable(endpoint, timeout_ms)) return true;
  return false;
}

bool has_internet() {
  service_endpoints ep = endpoints();
  return probe_endpoints(ep.probe, ep.probe_timeout_ms);
}
