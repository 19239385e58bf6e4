#include "icloud/account_record.h"

const json* account_dsid_member(const json& account) {
  if (!account.is_object()) return nullptr;
  auto ds = account.find("dsInfo");
  if (ds == account.end() || !ds->is_object()) return nullptr;
  auto id = ds->find("dsid");
  return id == ds->end() ? nullptr : &*id;
}
