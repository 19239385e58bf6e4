#include <exception>

#include "account/open_api.h"
#include "commands.h"
#include "data_folder.h"
#include "failure.h"
#include "files.h"
#include "findmy/summary.h"
#include "output.h"

namespace {

// The interface reads the cache while `list` may be replacing it, so it is
// swapped in whole; a failed write keeps the previous list.
void write_cache(const std::string& text) {
  try {
    write_file_atomically(CACHE_FILE, text);
  } catch (const std::exception&) {
  }
}

// The error object of `list` for `why`, in `form`: ASCII-only for the
// interface, unescaped for failures of the work after the session was opened.
std::string error_object(const std::string& why, json_form form) {
  return to_json_text(json{{"error", why}}, form);
}

}  // namespace

std::string list_failure_answer(const std::string& why) {
  return error_object(why, json_form::ascii_only);
}

void cmd_list() {
  opened_api opened = make_api(session_purpose::findmy);
  if (!opened.api) {
    print_line(list_failure_answer(open_error_reason(*opened.error)));
    return;
  }
  auto& api = opened.api;
  try {
    auto manager = api->device_service();
    json user_info = json::object();
    if (const auto& info = manager.user_info(); info && truthy(*info)) user_info = *info;
    // Read once for all devices: each then costs one lookup.
    family_names family = family_of(user_info, account_dsid(api->account_data()));

    json devices = json::array();
    for (auto& device : manager) devices.push_back(device_summary(device.device_content(), family));

    std::string text = to_json_text(devices);
    write_cache(text);
    print_line(text);
  } catch (const mending_failed& e) {
    // As when the session could not be opened at all.
    print_line(list_failure_answer(failure_text(e)));
  } catch (const std::exception& e) {
    print_line(error_object(failure_text(e), json_form::unescaped));
  }
}
