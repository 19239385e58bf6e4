// A stand-in for a network with a round trip, preloaded into a program under
// test (LD_PRELOAD): every TCP connect() waits CONNECT_DELAY_MS milliseconds
// before it is made, as a connection waits for its handshake. Each wait is
// appended to the file CONNECT_DELAY_LOG as "<start> <end>\n" (microseconds
// of the monotonic clock), so a test can tell waits one after another from
// waits side by side.
//
// It also keeps the program on this machine: a TCP connection to an address
// other than loopback fails (ENETUNREACH), and a name under ".invalid" is not
// resolved (EAI_NONAME) without asking any name server.
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long long now_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

bool is_tcp(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

bool is_loopback(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
  return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) != 0;
}

void log_wait(long long start, long long end) {
  const char* path = std::getenv("CONNECT_DELAY_LOG");
  if (!path || !*path) return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[64];
  int n = std::snprintf(line, sizeof line, "%lld %lld\n", start, end);
  [[maybe_unused]] ssize_t written = write(fd, line, static_cast<size_t>(n));
  close(fd);
}

}  // namespace

extern "C" {

int connect(int fd, const sockaddr* address, socklen_t length) {
  using connect_function = int (*)(int, const sockaddr*, socklen_t);
  static auto real = reinterpret_cast<connect_function>(dlsym(RTLD_NEXT, "connect"));
  bool inet = address && (address->sa_family == AF_INET || address->sa_family == AF_INET6);
  if (inet && is_tcp(fd)) {
    if (!is_loopback(address)) {
      errno = ENETUNREACH;
      return -1;
    }
    if (const char* ms = std::getenv("CONNECT_DELAY_MS"); ms && std::atol(ms) > 0) {
      long long start = now_us();
      usleep(static_cast<useconds_t>(std::atol(ms) * 1000));
      log_wait(start, now_us());
    }
  }
  return real(fd, address, length);
}

int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  using getaddrinfo_function = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static auto real = reinterpret_cast<getaddrinfo_function>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node) {
    size_t n = std::strlen(node);
    const char suffix[] = ".invalid";
    size_t s = sizeof suffix - 1;
    if (n >= s && strcasecmp(node + n - s, suffix) == 0) return EAI_NONAME;
  }
  return real(node, service, hints, res);
}

}  // extern "C"
