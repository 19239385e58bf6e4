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
  return id != content.end() && id->is_string() &&
         id->get_ref<const std::string&>() == device_id;
}

}  // namespace

void cmd_play(const std::string& device_id) {
  opened_api opened = make_api(session_purpose::findmy);
  if (!opened.api) {
    const std::string& text = opened.error->text;
    print_line("error:" + (text.empty() ? std::string("not_authenticated") : text));
    return;
  }
  auto& api = opened.api;
  try {
    auto manager = api->device_service(device_id);
    for (auto& device : manager) {
      if (!has_id(device.device_content(), device_id)) continue;
      // Checked first, so an offline device gets no request at all.
      if (!device.sound_ready()) {
        print_line("error:Gerät nicht erreichbar (offline oder Sound deaktiviert)");
        return;
      }
      device.start_sound();
      print_line("ok");
      return;
    }
    print_line("error:Gerät nicht gefunden");
  } catch (const std::exception& e) {
    print_line("error:" + failure_text(e));
  }
}
