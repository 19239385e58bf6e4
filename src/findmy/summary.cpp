#include "findmy/summary.h"

#include "findmy/findmy.h"

namespace {

json member_or(const json& content, const char* key, json fallback) {
  if (!content.is_object()) return fallback;
  auto it = content.find(key);
  return it != content.end() ? *it : fallback;
}

}  // namespace

std::string account_dsid(const json& account_data) {
  if (!truthy_member(account_data, "dsInfo")) return "";
  const json& ds_info = account_data.at("dsInfo");
  if (!truthy_member(ds_info, "dsid")) return "";
  return dsid_text(ds_info.at("dsid"));
}

json device_summary(const json& content, const json& user_info, const std::string& my_dsid) {
  json summary = json::object();
  summary["id"] = member_or(content, "id", "");
  summary["name"] = member_or(content, "name", "");
  summary["model"] = member_or(content, "deviceDisplayName", "");
  summary["deviceClass"] = member_or(content, "deviceClass", "");
  summary["owner"] = resolve_owner(content, user_info, my_dsid);
  summary["canPlaySound"] = truthy_member(member_or(content, "features", nullptr), "SND");
  summary["battery"] = member_or(content, "batteryLevel", -1);
  return summary;
}
