// Failures raised inside Pingolo. Every failure carries a message text that a
// command may print as it is (German, short), and a kind: the outcomes that
// commands answer in their own way are told apart by it (see
// account/open_api.h, which maps each kind to each command's answer).
#pragma once

#include <stdexcept>
#include <string>

enum class failure_kind {
  other,            // any other failure: its text is the answer
  login_failed,     // the service rejected the Apple ID or the password
  needs_code,       // the account waits for a verification code
  security_key,     // the account wants a hardware security key, never a code
  managed_account,  // a managed Apple ID that signs in through its organisation
  no_findmy,        // the Apple ID has no Find My on the web
  throttled,        // the identity service refuses sign-ins for now
  account_locked,   // the Apple ID is locked until its owner unlocks it at iforgot
};

struct failure : std::runtime_error {
  explicit failure(const std::string& what, failure_kind k = failure_kind::other)
      : std::runtime_error(what), kind(k) {}
  failure_kind kind;
};

struct login_failed : failure {
  explicit login_failed(const std::string& what) : failure(what, failure_kind::login_failed) {}
};

// Opening the session failed while a command was already under way: Find My
// refused the saved session and mending it (a new sign-in) failed. Reported
// as a session that could not be opened is.
struct mending_failed : failure {
  using failure::failure;
};
