#include <exception>

#include "account/session.h"
#include "data_folder.h"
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

void print_error_object(const std::string& text, json_form form) {
  print_line(to_json_text(json{{"error", text}}, form));
}

}  // namespace

void cmd_list() {
  auto [api, err] = make_api();
  if (!api) {
    // Without a session the interface gets this answer in ASCII-only form.
    print_error_object(err && !err->empty() ? *err : "not_authenticated", json_form::ascii_only);
    return;
  }
  try {
    if (api->two_factor_required() || api->two_step_required()) {
      print_error_object("needs_auth", json_form::unescaped);
      return;
    }
    auto manager = api->device_service();
    json user_info = json::object();
    if (const auto& info = manager.user_info(); info && truthy(*info)) user_info = *info;
    std::string my_dsid = account_dsid(api->account_data());

    json devices = json::array();
    for (auto& device : manager)
      devices.push_back(device_summary(device.device_content(), user_info, my_dsid));

    std::string text = to_json_text(devices);
    write_cache(text);
    print_line(text);
  } catch (const std::exception& e) {
    print_error_object(e.what(), json_form::unescaped);
  }
}
