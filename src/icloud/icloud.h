// The iCloud web client: the only code that knows the service's URLs, the
// requests and the session. It signs in (SRP, two-factor or two-step
// verification), keeps the session in a directory so later runs resume it,
// and talks to Find My. The records Find My answers with (devices, family,
// the account record) are handed out as received: findmy/ reads them.
//
// Every member may block on the network. Failures are raised as `failure`
// with a short German message; `login_failed` when the service rejects the
// Apple ID or the password. A handle is used by one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "failure.h"
#include "icloud/handle_types.h"
#include "json.h"

// Private to the client: the connection, cookies and tokens; one listing of
// Find My's devices; the text-message route of an interactive sign-in.
struct icloud_connection;
struct findmy_listing;
struct text_route;

// One Find My device of the account or of its family.
class icloud_device {
 public:
  icloud_device(std::shared_ptr<findmy_listing> listing, json content);

  // The service's record for the device, as received.
  const json& device_content() const { return content_; }
  // The device is online and its sound feature is on. A device the service
  // has not refreshed yet ("203") is asked about once more before it counts
  // as unreachable, so this may send one request.
  bool sound_ready();
  // Asks the service to play the sound; returns once the service accepted it
  // (answered with a Find My answer, not just any 2xx).
  void start_sound();

 private:
  // The listing the device came with, which its refresh renews for all.
  std::shared_ptr<findmy_listing> listing_;
  json content_;
};

// The devices of one Find My answer, in the service's order.
class icloud_device_collection {
 public:
  std::vector<icloud_device>::iterator begin() { return devices_.begin(); }
  std::vector<icloud_device>::iterator end() { return devices_.end(); }
  size_t size() const { return devices_.size(); }
  // The family information that came with the list (`userInfo`), untouched;
  // absent when the answer had none.
  const std::optional<json>& user_info() const { return user_info_; }

  std::vector<icloud_device> devices_;
  std::optional<json> user_info_;
};

class icloud_api {
 public:
  icloud_api(std::shared_ptr<icloud_connection> connection, std::unique_ptr<text_route> texts);
  ~icloud_api();

  bool two_factor_required();
  bool two_step_required();
  // Either of the two: the session still waits for a code.
  bool code_required();
  // True when the service accepted the code; the saved session then needs no
  // verification in later runs. A wrong code gives false, not a failure.
  // Once a code was texted (send_text_code, or the service's page for an
  // account without trusted devices), it is verified for that number, and a
  // code refused there is tried once more as a device's (the push may come
  // late), unless the account has no trusted devices.
  bool verify_two_factor_code(const std::string& code);
  // What the interactive sign-in read of the service's page when it asked
  // for a code (nothing is sent here); empty for any other session.
  text_message_offer text_offer() const;
  // Texts a code to numbers[which] of text_offer(). Once sent, codes given to
  // verify_two_factor_code are verified for that number. A refusal, or a
  // request that got no answer, comes back as the result; a failure is
  // raised only when verification is locked (no code can be verified then).
  text_message_result send_text_code(size_t which);
  std::vector<json> trusted_device_list();
  void send_code_to(const json& device);
  bool verify_two_step_code(const json& device, const std::string& code);
  // Saves the session once more and reads the file back: raises a failure
  // naming why (the folder locked by another run, a full disk, a folder in
  // the file's place) unless it holds this verified session, so a sign-in
  // never reports success that later runs can't use.
  void check_session_saved();
  // The account record of the sign-in (`dsInfo`, …).
  const json& account_data();
  // The Find My devices, the family's included when the session was opened so.
  // While family members are still being fetched, the service is asked again
  // a few times (bounded) until none is loading or, with a `wanted_id`, that
  // device is listed; then the last answer is handed out as it is. A member
  // still loading when the whole bound ran out is remembered in the saved
  // session for a day (or until they have loaded), and later runs don't wait
  // for them.
  icloud_device_collection device_service(const std::string& wanted_id = "");

 private:
  std::shared_ptr<icloud_connection> connection_;
  std::unique_ptr<text_route> texts_;
};

// Opens a session for `purpose` from the one saved in `session_dir` for this
// Apple ID, signing in with the password where the purpose allows it.
std::unique_ptr<icloud_api> open_icloud_api(const std::string& apple_id,
                                            const std::string& password,
                                            const std::string& session_dir, bool with_family,
                                            session_purpose purpose = session_purpose::status);
