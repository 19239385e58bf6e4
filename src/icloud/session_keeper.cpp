#include "icloud/session_keeper.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "deadline.h"
#include "failure.h"
#include "icloud/account_record.h"
#include "json.h"

namespace {

long long now_stamp() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

bool verified(const saved_session& s) {
  if (s.account_record.empty()) return false;
  std::optional<json> record = read_received_json(s.account_record);
  return record && verified_record(*record);
}

// Waits this long at most for another run's save; a save holds the lock only
// to read, merge and write one small file.
constexpr auto LOCK_WAIT = std::chrono::seconds(5);

// A stamp further ahead of the clock than this can only come from a clock
// set back since it was taken; nearer ones are other runs' saves that came
// while this one waited for the lock (LOCK_WAIT at most).
constexpr long long FUTURE_MARGIN_US = 10'000'000;

}  // namespace

stamped_session merged_session(const stamped_session& file, const stamped_session& ours,
                               const session_stamps& loaded, long long now) {
  const std::string record = "account_record";
  // For ordering only: a stamp too far ahead of now counts as now. Whether a
  // part changed since it was loaded is told by the stamps as they are.
  auto until_now = [now](long long stamp) { return stamp > now + FUTURE_MARGIN_US ? now : stamp; };
  bool file_verified = verified(file.session);
  bool ours_verified = verified(ours.session);
  // The file's record is the one this run loaded: nobody replaced it since.
  bool record_as_loaded = file.stamps.field(record) == loaded.field(record);
  if (file_verified && !ours_verified)
    return until_now(file.stamps.field(record)) <= until_now(ours.stamps.record_origin) ? ours
                                                                                        : file;
  if (ours_verified && !file_verified)
    return !record_as_loaded &&
                   until_now(file.stamps.record_origin) >= until_now(ours.stamps.field(record))
               ? file
               : ours;

  // Part by part: a part only this run changed is ours, one only the file
  // changed since the run loaded it is the file's, whatever the stamps say
  // (a clock set back in between must not undo either); where both changed,
  // the newer wins.
  stamped_session out = file;
  for (const session_field& f : session_fields()) {
    const std::string name = f.name;
    long long mine = ours.stamps.field(name);
    long long theirs = file.stamps.field(name);
    long long before = loaded.field(name);
    if (mine == before) continue;
    if (theirs != before && until_now(mine) < until_now(theirs)) continue;
    f.copy(ours.session, out.session);
    out.stamps.fields[name] = mine;
    if (name == record) out.stamps.record_origin = ours.stamps.record_origin;
  }
  // Cookies by key: the file's, each replaced or dropped where ours changed
  // it and is newer (or the file's is as loaded).
  std::map<std::string, std::string> jar;
  for (const auto& line : file.session.cookies) jar[cookie_key(line)] = line;
  std::map<std::string, std::string> mine;
  for (const auto& line : ours.session.cookies) mine[cookie_key(line)] = line;
  for (const auto& [key, when] : ours.stamps.cookies) {
    bool changed = !loaded.cookies.count(key) || when != loaded.cookies.at(key);
    if (!changed) continue;
    long long theirs = file.stamps.cookie(key);
    bool theirs_changed = theirs != loaded.cookie(key);
    if (jar.count(key) && theirs_changed && until_now(when) < until_now(theirs)) continue;
    auto it = mine.find(key);
    if (it != mine.end()) {
      jar[key] = it->second;
      out.stamps.cookies[key] = when;
    } else {
      jar.erase(key);
      out.stamps.cookies.erase(key);
    }
  }
  out.session.cookies.clear();
  for (const auto& [key, line] : jar) out.session.cookies.push_back(line);
  std::sort(out.session.cookies.begin(), out.session.cookies.end());
  return out;
}

session_keeper::session_keeper(std::string path) : path_(std::move(path)) {
  // A copy a killed run left must not outlive the session, even when this
  // run writes nothing.
  remove_stale_session_copies(folder_of(path_));
  start_from(load_stamped_session(path_));
}

void session_keeper::start_from(std::optional<stamped_session> file) {
  loaded_ = file ? std::move(*file) : stamped_session{};
  std::sort(loaded_.session.cookies.begin(), loaded_.session.cookies.end());
  // Which record this run starts from; none at all is older than any.
  loaded_.stamps.record_origin =
      loaded_.session.account_record.empty() ? -1 : loaded_.stamps.field("account_record");
  ours_ = loaded_;
}

bool session_keeper::reload() {
  auto file = load_stamped_session(path_);
  if (!file) return false;
  start_from(std::move(file));
  return true;
}

std::chrono::milliseconds session_keeper::lock_wait() const {
  if (lock_given_up_) return std::chrono::milliseconds(0);
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(LOCK_WAIT);
  if (auto left = service_time_left_ms())
    wait = std::min(wait, std::chrono::milliseconds(std::max(0L, *left / 2)));
  return wait;
}

void session_keeper::save(const saved_session& session) {
  long long now = now_stamp();
  for (const session_field& f : session_fields())
    if (!f.same(session, ours_.session)) ours_.stamps.fields[f.name] = now;
  // Changed, new and dropped cookies alike; a dropped one keeps its stamp
  // (without a cookie) so the drop outweighs older copies in the file.
  std::map<std::string, std::string> before, after;
  for (const auto& line : ours_.session.cookies) before[cookie_key(line)] = line;
  for (const auto& line : session.cookies) after[cookie_key(line)] = line;
  for (const auto& [key, line] : after)
    if (auto it = before.find(key); it == before.end() || it->second != line)
      ours_.stamps.cookies[key] = now;
  for (const auto& [key, line] : before)
    if (!after.count(key)) ours_.stamps.cookies[key] = now;
  ours_.session = session;

  // On the session folder, not on the session file, which each save
  // replaces.
  std::string folder = folder_of(path_);
  folder_lock lock(folder, lock_wait());
  if (!lock.held()) {
    // Waited once: the rest of this run tries the lock without waiting, so
    // its answer comes in time.
    lock_given_up_ = true;
    if (lock.open_error())
      throw failure("Verzeichnis " + folder +
                    " kann nicht gesperrt werden: " + std::strerror(lock.open_error()));
    throw failure("Sitzung ist von einem anderen Aufruf gesperrt");
  }
  // A file that is gone or can't be read counts as none: ours replaces it.
  auto file = load_stamped_session(path_);
  stamped_session result = file ? merged_session(*file, ours_, loaded_.stamps, now) : ours_;
  if (file && result == *file) return;
  save_session(path_, result.session, result.stamps);
}

bool session_keeper::saved_as_ours(const saved_session& session) const {
  auto file = load_session(path_);
  return file && verified(*file) && file->session_token == session.session_token;
}

sign_in_turn::sign_in_turn(const std::string& session_path, std::chrono::milliseconds wait)
    // Not the session folder: each save locks that one, also while this is
    // held. The folder above it is the data folder.
    : lock_(folder_of(folder_of(session_path)), wait) {}
