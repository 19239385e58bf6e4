/*
 * Keeps one steady-clock deadline as an atomic tick count, so threads can restart it or read the
 * time left without a mutex.
 */
#include "deadline.h"

#include <atomic>
#include <chrono>

namespace {

using deadline_clock = std::chrono::steady_clock;

// Ticks of deadline_clock; 0 while there is no deadline.
std::atomic<deadline_clock::rep> service_deadline{0};

}  // namespace

void start_service_deadline(long budget_ms) {
  if (budget_ms <= 0) {
    service_deadline.store(0);
    return;
  }
  auto at = deadline_clock::now() + std::chrono::milliseconds(budget_ms);
  service_deadline.store(at.time_since_epoch().count());
}

std::optional<long> service_time_left_ms() {
  // Loaded once, so the zero test and the subtraction use the same deadline despite a concurrent
  // restart.
  deadline_clock::rep deadline = service_deadline.load();
  if (deadline == 0) return std::nullopt;
  auto left =
      deadline_clock::time_point(deadline_clock::duration(deadline)) - deadline_clock::now();
  // Truncates toward zero: 0.9 ms left already gives 0, which counts as passed.
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
}
