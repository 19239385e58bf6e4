#include "icloud/account_record.h"

const json* account_dsid_member(const json& account) {
  if (!account.is_object()) return nullptr;
  auto ds = account.find("dsInfo");
  if (ds == account.end() || !ds->is_object()) return nullptr;
  auto id = ds->find("dsid");
  return id == ds->end() ? nullptr : &*id;
}

bool verification_pending(const json& account, int version) {
  if (!account.is_object() || !account.contains("dsInfo") || !account["dsInfo"].is_object())
    return false;
  const json& hsa = account["dsInfo"].value("hsaVersion", json());
  if (!hsa.is_number_integer() || hsa.get<long long>() != version) return false;
  return truthy_member(account, "hsaChallengeRequired") ||
         !truthy_member(account, "hsaTrustedBrowser");
}

bool verified_record(const json& account) {
  return account_dsid_member(account) && !verification_pending(account, 1) &&
         !verification_pending(account, 2);
}
