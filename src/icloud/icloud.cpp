// The client handle and its devices: each member hands its work to the
// sign-in policy (signin.h) or to Find My (findmy.h), on the handle's
// connection.
#include "icloud/icloud.h"

#include "files.h"
#include "icloud/connection.h"
#include "icloud/findmy.h"
#include "icloud/signin.h"

// Wraps one shared connection and one text route in a handle that open_icloud_api returns only
// once begin_session has run. Each device keeps its own copy of its record plus a share of the
// listing, and the listing in turn holds the connection, so a device stays usable after the handle
// is gone.
icloud_device::icloud_device(std::shared_ptr<findmy_listing> listing, json content)
    : listing_(std::move(listing)), content_(std::move(content)) {}

// May replace content_ and renew the shared listing. With two devices at "203" and no refresh yet,
// the first call sends refreshClient and the second just takes its record from the renewed answer.
bool icloud_device::sound_ready() {
  // The :: is needed: inside the class the member's name hides the free function.
  return ::sound_ready(*listing_, content_);
}

void icloud_device::start_sound() {
  ::start_sound(*listing_->connection, content_);
}

icloud_api::icloud_api(std::shared_ptr<icloud_connection> connection,
                       std::unique_ptr<text_route> texts)
    : connection_(std::move(connection)), texts_(std::move(texts)) {}
// Defaulted here because unique_ptr can delete a text_route only where that type is complete.
icloud_api::~icloud_api() = default;

bool icloud_api::two_factor_required() {
  return connection_->needs_two_factor();
}
bool icloud_api::two_step_required() {
  return connection_->needs_two_step();
}
bool icloud_api::code_required() {
  return connection_->needs_code();
}

bool icloud_api::verify_two_factor_code(const std::string& code) {
  return verify_device_code(*connection_, *texts_, code);
}

text_message_offer icloud_api::text_offer() const {
  return text_offer_of(*texts_);
}

text_message_result icloud_api::send_text_code(size_t which) {
  return send_text(*connection_, *texts_, which);
}

std::vector<json> icloud_api::trusted_device_list() {
  return trusted_devices(*connection_);
}

void icloud_api::send_code_to(const json& device) {
  send_two_step_code(*connection_, device);
}

bool icloud_api::verify_two_step_code(const json& device, const std::string& code) {
  return ::verify_two_step_code(*connection_, device, code);
}

void icloud_api::check_session_saved() {
  connection_->check_saved();
}

const json& icloud_api::account_data() {
  return connection_->account();
}

icloud_device_collection icloud_api::device_service(const std::string& wanted_id) {
  std::shared_ptr<findmy_listing> listing = load_devices(connection_, wanted_id);
  icloud_device_collection out;
  const json& answer = listing->answer;
  // load_devices has made sure that "content" is an array; on a const json, [] with a missing key
  // would be undefined behaviour.
  for (const auto& d : answer["content"]) out.devices_.emplace_back(listing, d);
  if (answer.contains("userInfo") && !answer["userInfo"].is_null())
    out.user_info_ = answer["userInfo"];
  return out;
}

std::unique_ptr<icloud_api> open_icloud_api(const std::string& apple_id,
                                            const std::string& password,
                                            const std::string& session_dir, bool with_family,
                                            session_purpose purpose) {
  make_private_directories(session_dir);
  auto s =
      std::make_shared<icloud_connection>(apple_id, password, session_dir, with_family, purpose);
  auto texts = std::make_unique<text_route>();
  // Runs before the handle exists, so a failure thrown here leaves the caller without one.
  begin_session(*s, *texts);
  return std::make_unique<icloud_api>(s, std::move(texts));
}
