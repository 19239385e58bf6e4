// TEMPORARY development placeholder so the tree links while the client is written.
#include "icloud/icloud.h"

icloud_device::icloud_device(std::shared_ptr<icloud_session> session, json content)
    : session_(std::move(session)), content_(std::move(content)) {}
bool icloud_device::sound_ready() const { return false; }
void icloud_device::start_sound() { throw failure("nicht implementiert"); }
icloud_api::icloud_api(std::shared_ptr<icloud_session> session) : session_(std::move(session)) {}
icloud_api::~icloud_api() = default;
bool icloud_api::two_factor_required() { throw failure("nicht implementiert"); }
bool icloud_api::two_step_required() { throw failure("nicht implementiert"); }
bool icloud_api::verify_two_factor_code(const std::string&) { throw failure("nicht implementiert"); }
std::vector<json> icloud_api::trusted_device_list() { throw failure("nicht implementiert"); }
void icloud_api::send_code_to(const json&) { throw failure("nicht implementiert"); }
bool icloud_api::verify_two_step_code(const json&, const std::string&) { throw failure("nicht implementiert"); }
const json& icloud_api::account_data() { throw failure("nicht implementiert"); }
icloud_device_collection icloud_api::device_service() { throw failure("nicht implementiert"); }
std::unique_ptr<icloud_api> open_icloud_api(const std::string&, const std::string&, const std::string&, bool) {
  throw failure("nicht implementiert");
}
