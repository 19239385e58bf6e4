#include "findmy/summary.h"

namespace {

json member_or(const json& content, const char* key, json fallback) {
  const json* member = find_member(content, key);
  return member ? *member : fallback;
}

}  // namespace

// Unlike the requests (icloud/connection.cpp), this dsid is only compared with
// the keys of membersInfo, so it is read the way device owner dsids are
// (dsid_text), and a dsid that is not truthy (0, "") names no one.
std::string account_dsid(const json& account_data) {
  const json* ds = object_member(account_data, "dsInfo");
  const json* id = ds ? find_member(*ds, "dsid") : nullptr;
  if (!id || !truthy(*id)) return "";
  return dsid_text(*id);
}

json device_summary(const json& content, const family_names& family) {
  json summary = json::object();
  summary["id"] = member_or(content, "id", "");
  summary["name"] = member_or(content, "name", "");
  summary["model"] = member_or(content, "deviceDisplayName", "");
  summary["deviceClass"] = member_or(content, "deviceClass", "");
  summary["owner"] = resolve_owner(content, family);
  summary["canPlaySound"] = truthy_member(member_or(content, "features", nullptr), "SND");
  summary["battery"] = member_or(content, "batteryLevel", -1);
  return summary;
}
