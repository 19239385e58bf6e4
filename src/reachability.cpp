#include "reachability.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace {

struct verdict {
  std::mutex lock;
  std::condition_variable in;
  bool done = false;
  bool reachable = false;
};

std::mutex current_lock;
std::shared_ptr<verdict> current;
std::atomic<bool> reached{false};

// The verdict that still counts: none once a connection to the service got
// through, or when no probe was started.
std::shared_ptr<verdict> verdict_that_counts() {
  if (reached.load()) return nullptr;
  std::lock_guard<std::mutex> guard(current_lock);
  return current;
}

}  // namespace

void start_reachability_probe(std::function<bool()> probe) {
  auto v = std::make_shared<verdict>();
  reached.store(false);
  {
    std::lock_guard<std::mutex> guard(current_lock);
    current = v;
  }
  auto run = [v, probe = std::move(probe)] {
    bool reachable = false;
    try {
      reachable = probe();
    } catch (...) {
    }
    {
      std::lock_guard<std::mutex> guard(v->lock);
      v->reachable = reachable;
      v->done = true;
    }
    v->in.notify_all();
  };
  // Detached: a command that no longer needs the verdict ends without
  // waiting for it; the thread keeps what it touches alive itself. Signals
  // (the deadline's alarm among them) stay with the command's thread. Without
  // a thread the probe runs here, first, as it always did.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  try {
    std::thread(run).detach();
  } catch (const std::exception&) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    run();
    return;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void note_service_reached() {
  reached.store(true);
}

bool network_down() {
  auto v = verdict_that_counts();
  if (!v) return false;
  std::unique_lock<std::mutex> guard(v->lock);
  v->in.wait(guard, [&] { return v->done; });
  return !v->reachable;
}
