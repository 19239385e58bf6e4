#include <exception>

#include "account/open_api.h"
#include "commands.h"
#include "output.h"

namespace {

// Ids are compared as texts, so an id of another kind never matches. A record
// that is no object or has no text id can't be the device asked for; it is
// passed over, so one odd record doesn't hide the devices after it.
bool has_id(const json& content, const std::string& device_id) {
  if (!content.is_object()) return false;
  auto id = content.find("id");
  return id != content.end() && id->is_string() && id->get_ref<const std::string&>() == device_id;
}

}  // namespace

std::string play_failure_answer(const std::string& why) {
  return "error:" + why;
}

void cmd_play(const std::string& device_id) {
  opened_api opened = make_api(session_purpose::findmy);
  if (!opened.api) {
    print_line(play_failure_answer(open_error_reason(*opened.error)));
    return;
  }
  auto& api = opened.api;
  try {
    auto manager = api->device_service(device_id);
    for (auto& device : manager) {
      if (!has_id(device.device_content(), device_id)) continue;
      // Checked first, so an offline device gets no request at all.
      if (!device.sound_ready()) {
        print_line(play_failure_answer("Gerät nicht erreichbar (offline oder Sound deaktiviert)"));
        return;
      }
      device.start_sound();
      print_line("ok");
      return;
    }
    print_line(play_failure_answer("Gerät nicht gefunden"));
  } catch (const std::exception& e) {
    print_line(play_failure_answer(failure_text(e)));
  }
}
