#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "failure.h"

namespace {

std::string errno_text(int err) {
  return std::strerror(err);
}

[[noreturn]] void cannot_write(const std::string& path, int err) {
  throw failure("Datei " + path + " kann nicht geschrieben werden: " + errno_text(err));
}

void sync_file(int fd) {
#ifdef F_FULLFSYNC
  if (fcntl(fd, F_FULLFSYNC) == 0) return;  // macOS: through the drive's cache
#endif
  fsync(fd);
}

const std::string_view TEMP_MARK = ".tmp-";
constexpr size_t TEMP_SUFFIX_LENGTH = 16;

std::string temp_name_for(const std::string& path) {
  static std::random_device rd;
  static std::mt19937_64 gen(rd());
  char suffix[TEMP_SUFFIX_LENGTH + 1];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(gen()));
  return path + std::string(TEMP_MARK) + suffix;
}

// For names that temp_name_for makes, the name of the file they were made
// for; empty for every other name.
std::string_view temp_name_of(std::string_view name) {
  auto mark = name.rfind(TEMP_MARK);
  if (mark == std::string_view::npos || mark == 0) return {};
  std::string_view suffix = name.substr(mark + TEMP_MARK.size());
  if (suffix.size() != TEMP_SUFFIX_LENGTH) return {};
  for (char c : suffix)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  return name.substr(0, mark);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Where a write to `path` lands: the end of its chain of symbolic links, which
// need not exist yet.
std::string link_target(const std::string& path) {
  std::string p = path;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    if (hops == 40) cannot_write(path, ELOOP);
    std::vector<char> buffer(4096);
    ssize_t n = readlink(p.c_str(), buffer.data(), buffer.size());
    if (n < 0) cannot_write(path, errno);
    if (static_cast<size_t>(n) == buffer.size()) cannot_write(path, ENAMETOOLONG);
    std::string next(buffer.data(), static_cast<size_t>(n));
    p = next.front() == '/' ? next : folder_of(p) + "/" + next;
  }
}

}  // namespace

std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Every writer holds an exclusive lock on its temporary file until the rename,
// and the lock ends with its process. So a temporary file that can be locked
// belongs to a writer that was killed, and is removed: it may hold a copy of
// the session tokens.
void remove_stale_temp_files(const std::string& folder,
                             const std::function<bool(std::string_view)>& made_for) {
  DIR* d = opendir(folder.c_str());
  if (!d) return;
  while (const dirent* e = readdir(d)) {
    std::string_view of = temp_name_of(e->d_name);
    if (of.empty() || !made_for(of)) continue;
    std::string p = folder + "/" + e->d_name;
    int fd = open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st, now;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 && lstat(p.c_str(), &now) == 0 && same_file(st, now))
      unlink(p.c_str());
    close(fd);
  }
  closedir(d);
}

namespace {

// A new temporary file for `target`, locked for this write. Returns -1 with
// errno set when none can be made.
int open_temp_file(const std::string& target, std::string& tmp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = temp_name_for(target);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    // Without locks on this file system nobody removes it as stale either.
    if (flock(fd, LOCK_EX) != 0) return fd;
    // Another run may have taken it for stale between the open and the lock.
    struct stat st, now;
    if (fstat(fd, &st) == 0 && lstat(tmp.c_str(), &now) == 0 && same_file(st, now)) return fd;
    close(fd);
  }
  errno = EEXIST;
  return -1;
}

std::optional<std::string> read_regular_file(const std::string& path, size_t max_size,
                                             bool make_private) {
  // Checked before opening too: opening a device may already do something.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<unsigned long long>(st.st_size) > max_size) {
    close(fd);
    return std::nullopt;
  }
  if (make_private && (st.st_mode & 07777) != 0600) fchmod(fd, 0600);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // A file that grows while it is read is no more to be trusted.
    if (data.size() > max_size) {
      close(fd);
      return std::nullopt;
    }
  }
  close(fd);
  return data;
}

}  // namespace

void make_private_directories(const std::string& path) {
  if (path.empty()) return;
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (part.back() == '/') continue;
    make_private_directory(part);
  }
}

void make_private_directory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0) return;
  int err = errno;
  struct stat st;
  if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  throw failure("Verzeichnis " + path +
                " kann nicht angelegt werden: " + errno_text(err == EEXIST ? ENOTDIR : err));
}

void write_file_atomically(const std::string& path, const std::string& data) {
  std::string target = link_target(path);
  // The rename would replace a file its owner made read-only.
  if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
    cannot_write(path, errno);
  std::string dir = folder_of(target);
  // Only copies of this very file: the folder may be anyone's (a link to a
  // file elsewhere), and its other files are none of ours.
  std::string name = target.substr(target.find_last_of('/') + 1);
  remove_stale_temp_files(dir, [&name](std::string_view of) { return of == name; });

  std::string tmp;
  int fd = open_temp_file(target, tmp);
  if (fd < 0) cannot_write(path, errno);
  const char* p = data.data();
  size_t left = data.size();
  int err = 0;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (err == 0) sync_file(fd);
  if (err == 0 && rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) unlink(tmp.c_str());
  // Closed only now: the lock keeps other runs from taking the file for stale.
  close(fd);
  if (err != 0) cannot_write(path, err);
  // Make the rename itself durable.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
}

std::optional<std::string> read_file(const std::string& path, size_t max_size) {
  return read_regular_file(path, max_size, false);
}

std::optional<std::string> read_private_file(const std::string& path, size_t max_size) {
  return read_regular_file(path, max_size, true);
}

folder_lock::folder_lock(const std::string& folder, std::chrono::milliseconds wait) {
  fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    open_error_ = errno;
    return;
  }
  auto until = std::chrono::steady_clock::now() + wait;
  while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return;  // no locks here: go on unlocked
    if (std::chrono::steady_clock::now() >= until) {
      waited_out_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

folder_lock::~folder_lock() {
  if (fd_ >= 0) close(fd_);
}
