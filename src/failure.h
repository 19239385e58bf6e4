// Failures raised inside Pingolo. Every failure carries a message text that a
// command may print as it is (German, short). Only login_failed is told apart
// by callers: the service rejected the Apple ID or the password.
#pragma once

#include <stdexcept>
#include <string>

struct failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct login_failed : failure {
  using failure::failure;
};

// Opening the session failed while a command was already under way: Find My
// refused the saved session and mending it (a new sign-in) failed. Reported
// as a session that could not be opened is.
struct mending_failed : failure {
  using failure::failure;
};

// A password sign-in was needed and there is no password to sign in with.
struct password_missing : failure {
  password_missing() : failure("no_password") {}
};
