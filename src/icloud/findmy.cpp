// Find My: the device list (with the polls while the family loads), whether a
// device can play its sound now, and playSound.
#include "icloud/findmy.h"

#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <thread>

#include "failure.h"
#include "icloud/signin.h"
#include "icloud/wire.h"

namespace {

bool refused_session(const http_response& r) {
  return r.status == 450 || r.status == 421;
}

http_response findmy_call(icloud_connection& s, const std::string& path, const std::string& body,
                          const std::string& step) {
  http_response r = s.findmy(path, body, step);
  if (refused_session(r)) {
    try {
      mend_session(s);
    } catch (const failure& e) {
      throw mending_failed(e.what(), e.kind);
    }
    r = s.findmy(path, body, step);
    if (refused_session(r)) session_expired();
  }
  return r;
}

// How far the family's devices have come in an answer: the members whose
// devices the service is still fetching (the flag sits in each member's
// record of the family information) and the devices listed so far.
struct loading_progress {
  std::set<std::string> loading;  // member keys
  std::set<std::string> devices;  // ids, as JSON text
};

loading_progress progress_of(const json& answer) {
  loading_progress p;
  for (const auto& d : answer["content"])
    if (d.is_object() && d.contains("id")) p.devices.insert(d["id"].dump());
  auto info = answer.find("userInfo");
  if (info == answer.end() || !info->is_object()) return p;
  auto members = info->find("membersInfo");
  if (members == info->end() || !members->is_object()) return p;
  for (const auto& [key, member] : members->items())
    if (member.is_object() && member.value("deviceFetchStatus", json()) == "LOADING")
      p.loading.insert(key);
  return p;
}

// The polls while family members load: a short pause between tries (a half
// second proved too short for a family in all), at most this many tries and
// this much time in all, so `list` answers in bounded time with what it has.
constexpr int FAMILY_REFRESHES = 5;
constexpr auto FAMILY_PAUSE = std::chrono::milliseconds(750);
constexpr auto FAMILY_WINDOW = std::chrono::seconds(5);

// A member still loading when a whole bound ran out (one who does not share
// their location stays so for good) is marked slow in the saved session, and
// later runs don't wait for them: one bound on the first run, and after it
// one refresh while only marked members load. The service may start each
// family fetch anew at initClient, and one refresh can bring a member who
// was slow once. The mark goes when the member has loaded, and after this
// long, so a member who shares again is waited for again.
constexpr long long SLOW_MARK_SECONDS = 24 * 60 * 60;

// The marks of the saved session that still hold at `now` (seconds since the
// epoch); a mark from the future (a clock set back) no longer holds. Compared
// without subtracting the mark's time, which the file may hold at any value.
std::map<std::string, long long> slow_marks(const std::string& text, long long now) {
  std::map<std::string, long long> marks;
  if (text.empty()) return marks;
  std::optional<json> doc = read_received_json(text);
  if (!doc || !doc->is_object()) return marks;
  for (const auto& [key, when] : doc->items())
    if (when.is_number_integer() && when.get<long long>() <= now &&
        when.get<long long>() > now - SLOW_MARK_SECONDS)
      marks[key] = when.get<long long>();
  return marks;
}

std::string slow_marks_text(const std::map<std::string, long long>& marks) {
  if (marks.empty()) return "";
  json doc = json::object();
  for (const auto& [key, when] : marks) doc[key] = when;
  return doc.dump();
}

// Someone is loading whom this run waits for: a member not marked slow.
bool waiting_for_someone(const loading_progress& p, const std::map<std::string, long long>& marks) {
  for (const auto& key : p.loading)
    if (!marks.count(key)) return true;
  return false;
}

json client_context(const icloud_connection& s) {
  return {{"fmly", s.with_family()}, {"shouldLocate", true}, {"selectedDevice", "all"}};
}

// One device's bad name or battery level must not cost the list: the text
// is mended before it is read (see mend_received_text), and the device is
// kept with the bad value cleaned.
json device_answer(http_response r) {
  if (r.status != 200) unexpected_status(r.status);
  r.body = mend_received_text(r.body);
  json answer = json_object_body(r);
  if (!answer.contains("content") || !answer["content"].is_array())
    throw failure("Unerwartete Antwort von iCloud (Geräteliste fehlt)");
  return answer;
}

// refreshClient, echoing the server's context of the previous answer as the
// web app does.
void refresh(findmy_listing& listing) {
  icloud_connection& s = *listing.connection;
  json body = {{"clientContext", client_context(s)}};
  if (auto ctx = listing.answer.find("serverContext");
      ctx != listing.answer.end() && ctx->is_object())
    body["serverContext"] = *ctx;
  listing.answer = device_answer(findmy_call(s, "/refreshClient", body_text(body), STEP_DEVICES));
  listing.refreshed = true;
}

const json* record_with_id(const json& answer, const json& id) {
  for (const auto& d : answer["content"])
    if (d.is_object() && d.contains("id") && d["id"] == id) return &d;
  return nullptr;
}

bool status_is(const json& content, const char* status) {
  auto it = content.find("deviceStatus");
  return it != content.end() && it->is_string() && *it == status;
}

}  // namespace

bool sound_ready(findmy_listing& listing, json& content) {
  if (!content.is_object()) return false;
  auto features = content.find("features");
  bool sound = features != content.end() && truthy_member(*features, "SND");
  // "203": online but not refreshed yet; one refresh tells.
  if (sound && status_is(content, "203") && content.contains("id")) {
    if (!listing.refreshed) refresh(listing);
    if (const json* fresh = record_with_id(listing.answer, content["id"])) content = *fresh;
  }
  return sound && status_is(content, "200");
}

void start_sound(icloud_connection& s, const json& content) {
  if (!content.is_object() || !content.contains("id") || !content["id"].is_string())
    throw failure("Gerät ohne Kennung: Ton kann nicht abgespielt werden");
  ensure_verified(s);
  // fmly is what lets the service find a family member's device; for the
  // account's own devices it does no harm.
  json body = {
      {"device", content["id"]}, {"subject", "Pingolo"}, {"clientContext", {{"fmly", true}}}};
  http_response r = findmy_call(s, "/playSound", body_text(body), STEP_SOUND);
  if (!accepted(r))
    throw failure("Ton konnte nicht abgespielt werden (HTTP " + std::to_string(r.status) + ")");
  // Only Find My's own answer counts: a page from a proxy or a login portal
  // also comes with a 2xx, and the sound did not play.
  if (!object_body(r)) throw failure("Ton konnte nicht abgespielt werden (unerwartete Antwort)");
}

std::shared_ptr<findmy_listing> load_devices(std::shared_ptr<icloud_connection> connection,
                                             const std::string& wanted_id) {
  icloud_connection& s = *connection;
  ensure_verified(s);
  json body = {{"clientContext", client_context(s)}};
  auto listing = std::make_shared<findmy_listing>();
  listing->connection = std::move(connection);
  listing->answer = device_answer(findmy_call(s, "/initClient", body_text(body), STEP_DEVICES));
  // Polled while a member not marked slow is loading, within the bound, and
  // for one wanted device only until it is there.
  long long now = static_cast<long long>(std::time(nullptr));
  std::map<std::string, long long> marks = slow_marks(s.saved().slow_members, now);
  auto until = std::chrono::steady_clock::now() + FAMILY_WINDOW;
  loading_progress progress = progress_of(listing->answer);
  bool bound_ran_out = false;
  auto wanted_listed = [&] {
    return !wanted_id.empty() && progress.devices.count(json(wanted_id).dump());
  };
  auto refresh_after_pause = [&] {
    std::this_thread::sleep_for(FAMILY_PAUSE);
    refresh(*listing);
    progress = progress_of(listing->answer);
  };
  int tries = 0;
  for (; waiting_for_someone(progress, marks); ++tries) {
    if (wanted_listed()) break;
    if (tries == FAMILY_REFRESHES || std::chrono::steady_clock::now() + FAMILY_PAUSE > until) {
      bound_ran_out = true;
      break;
    }
    refresh_after_pause();
  }
  // Only marked members load, and no refresh was sent: one refresh, which
  // is all a marked member who stays loading costs.
  if (tries == 0 && !bound_ran_out && !progress.loading.empty() && !wanted_listed())
    refresh_after_pause();
  std::map<std::string, long long> still_slow;
  for (const auto& key : progress.loading) {
    if (marks.count(key))
      still_slow[key] = marks[key];
    else if (bound_ran_out)
      still_slow[key] = now;
  }
  s.keep_slow_members(slow_marks_text(still_slow));
  return listing;
}
