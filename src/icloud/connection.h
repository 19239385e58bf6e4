// Inside the iCloud client: the connection behind an icloud_api handle (HTTP
// handle, cookies, tokens, the latest account record, the saved session) and
// the requests it sends. What the sign-in policy and Find My keep of their
// own work lives with them. Only src/icloud/ includes this.
#pragma once

#include <optional>
#include <string>

#include "endpoints.h"
#include "icloud/handle_types.h"
#include "icloud/http.h"
#include "icloud/session_keeper.h"
#include "icloud/wire.h"
#include "json.h"

struct icloud_connection {
  // The connection for `purpose`, with the session saved in `session_dir`
  // for this Apple ID taken as it is. `password` is this run's, for a
  // sign-in when the saved tokens no longer serve; held in memory only,
  // never written. The interactive sign-in starts from the international
  // service, which names the account's region itself: a region saved wrongly
  // can't lock the person out. Any other purpose sends its requests to the
  // saved region.
  icloud_connection(const std::string& apple_id, const std::string& password,
                    const std::string& session_dir, bool with_family, session_purpose purpose);

  session_purpose purpose() const { return purpose_; }
  // Opened for the interactive sign-in: the person is there and has just
  // typed the password, so the marks that stop unattended sign-ins don't hold.
  bool interactive() const { return purpose_ == session_purpose::sign_in; }
  const std::string& password() const { return password_; }
  const std::string& account_name() const { return account_name_; }  // lowercased, as sent
  const std::string& session_path() const { return file_; }          // the saved session
  bool with_family() const { return with_family_; }
  const service_endpoints& ep() const { return ep_; }

  // The three doors to the service. Each takes what the answer carries (the
  // cookies; of the identity service also the echo headers, the tokens and
  // the account's country) and saves the session before it returns, whatever
  // the status: judging the answer is the caller's.
  //
  // A request to the identity service (path below auth_url). Sends the static
  // headers and the echo headers (on /verify/* and /2sv/* only scnt and the
  // session id, as the web app does), and keeps the newest echo values.
  // A 503 to a sign-in step (/signin/…) marks the sign-ins throttled and
  // raises (throttled()); to any other request it is the caller's answer to
  // judge: a refused text or push says nothing about sign-ins. A
  // `timeout_ms` above 0 shortens the request's timeouts to it.
  http_response identity(const std::string& method, const std::string& path,
                         const std::optional<std::string>& body, const std::string& step,
                         long timeout_ms = 0);
  // A request to the setup service (path below the setup URL of the
  // account's region) or to Find My (path below the account's Find My URL),
  // with the client query parameters. An answer that names the other domain
  // (`domainToUse`: iCloud in China mainland, or back to the international
  // one) sends the request there once more (and back once, at most); the
  // move is saved only when that host answers it with success.
  http_response setup(const std::string& method, const std::string& path,
                      const std::optional<std::string>& body, const std::string& step);
  http_response findmy(const std::string& path, const std::string& body, const std::string& step);

  // The session as this run holds it: what is (or will be) in the file.
  // Changed only by the doors above and the methods below, which save it
  // themselves.
  const saved_session& saved() const { return saved_; }
  // The latest account record; null before the first.
  const json& account() const { return account_; }
  // Keeps the members marked slow (their text form) and saves when it changed.
  void keep_slow_members(const std::string& text);

  // The answer to signin/complete that let the password through (200, or 409
  // for a second factor): clears the marks of refused sign-ins (a lock
  // included: it has been lifted) and records a security key (raising its
  // failure); saves. A failure when the answer brought no session token.
  void take_sign_in(const http_response& r);
  // The identity service took a sign-in again: its refusal (a 503 earlier)
  // no longer holds. Saves when it was marked.
  void clear_throttled();
  // Marks the password refused (saved) and raises login_failed. Not tried
  // again unattended: after a password change elsewhere every run would add
  // a failed attempt, and enough of them lock the account.
  [[noreturn]] void password_rejected();
  // Marks the account locked (saved) and raises its failure. A lock does not
  // pass by waiting, and every sign-in against it draws another security mail
  // and can keep it in place: only the person, who may have unlocked the
  // account meanwhile, tries again.
  [[noreturn]] void account_locked();
  // Raises what the saved session says only the person can settle: the stored
  // password was refused, the account is locked, or it wants a security key.
  // Returns when none is marked.
  void raise_marked_refusal() const;
  bool refusal_marked() const;

  // accountLogin with the session token and trust token. True with a new
  // account record; false when the service no longer takes the session token.
  bool account_login();
  // account_login, and session_expired() when the service no longer takes
  // the session token.
  void require_account_login();
  // Takes a new account record (from accountLogin or validate) and keeps
  // what Find My needs of it in the saved session.
  void take_account(json record);
  // Takes the account record kept in the saved session, when it holds a Find
  // My URL and a dsid; nothing is sent.
  bool restore_account();
  // Before an unattended password sign-in: the throttled failure while the
  // back-off lasts. Nothing is sent.
  void check_back_off() const;

  bool needs_two_factor() const;
  bool needs_two_step() const;
  // Either of the two.
  bool needs_code() const;

  // After the last step of a sign-in: saves once more, then raises a failure
  // naming why when the file does not hold this run's verified session.
  void check_saved();

  // After waiting for another run's sign-in: saves, then takes the session
  // as the file holds it now (tokens, cookies, marks). True when that brought
  // another session token than this run had.
  bool take_saved_session();

 private:
  // Takes the session as the keeper holds it loaded: its region (not for the
  // interactive sign-in), its cookies, and a client id when it has none.
  void take_loaded();
  // The web app the requests come from (Origin, Referer, Redirect-URI).
  const std::string& origin() const;
  // Marks the sign-ins refused for a while (an identity answer 503) and
  // raises the throttled failure.
  [[noreturn]] void throttled();
  // Saves the session when tokens or cookies changed since the last save,
  // merged with what other runs saved meanwhile (session_keeper). Never
  // fails: what the service did stays done, so a file that can't be written
  // is reported on standard error (once) and the run goes on.
  void persist();
  std::string query() const;
  // Records the security key an answer to signin/complete asks for (a 409
  // with the key challenge) and raises its failure; returns when it asks none.
  void check_security_key(const http_response& r);

  const session_purpose purpose_;
  const std::string password_;
  service_endpoints ep_;
  http_client http_;
  std::string account_name_;
  std::string file_;
  bool with_family_;
  // The region this run's requests go to: the saved one, none for the
  // interactive sign-in (the service names the region again when it is
  // another). Saved once a host of it has served the account.
  std::string region_;

  saved_session saved_;
  json account_;
  session_keeper keeper_;
  bool unsaved_ = false;  // the last save failed: try again at the next
  bool save_failed_ = false;
  std::string save_error_;  // why the last save failed
};

// The Find My URL of an account record (`webservices.findme.url`), without a
// trailing slash; empty when it has none or its status is not "active".
std::string findmy_url(const json& account);

// Steps named in timeout messages ("Zeitüberschreitung bei der Anmeldung").
inline const std::string STEP_SIGNIN = "bei der Anmeldung";
inline const std::string STEP_SESSION = "bei der Sitzungsprüfung";
inline const std::string STEP_CODE = "bei der Code-Prüfung";
inline const std::string STEP_TEXT = "beim Senden der SMS";
inline const std::string STEP_DEVICES = "beim Abruf der Geräte";
inline const std::string STEP_SOUND = "beim Abspielen des Tons";
