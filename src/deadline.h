// The deadline of a command's service work, kept for the whole process.
#pragma once

#include <optional>

// One deadline for the service work of a command, `budget_ms` from now: every
// request's timeouts are cut to the time left, and a request asked for after
// it fails at once, as a timeout would. Start-up starts it for every command;
// auth_interactive starts it again for each of its service steps, so the time
// a person spends in a dialog is not counted. Until the first call, and after
// one with a budget of 0, there is none. Safe to call from any thread.
void start_service_deadline(long budget_ms);

// Beyond the deadline, the time a command's own timeout answer may take to
// come out before its last resort (answer_at_deadline) answers instead.
constexpr long DEADLINE_GRACE_MS = 250;

// Milliseconds left before the service deadline (0 or less once it passed),
// absent without one. Safe to call from any thread.
std::optional<long> service_time_left_ms();
