#include "icloud/account_record.h"

const json* account_dsid_member(const json& account) {
  const json* ds = object_member(account, "dsInfo");
  return ds ? find_member(*ds, "dsid") : nullptr;
}

bool verification_pending(const json& account, int version) {
  if (!account.is_object() || !account.contains("dsInfo") || !account["dsInfo"].is_object())
    return false;
  // A missing hsaVersion becomes null here and fails the integer test, so it matches no version.
  const json& hsa = account["dsInfo"].value("hsaVersion", json());
  if (!hsa.is_number_integer() || hsa.get<long long>() != version) return false;
  // A missing hsaTrustedBrowser counts as not trusted, so such a record is pending.
  return truthy_member(account, "hsaChallengeRequired") ||
         !truthy_member(account, "hsaTrustedBrowser");
}

bool any_verification_pending(const json& account) {
  return verification_pending(account, 2) || verification_pending(account, 1);
}

bool verified_record(const json& account) {
  return account_dsid_member(account) && !any_verification_pending(account);
}

bool trusted_service_url(const std::string& url, const service_endpoints& ep) {
  std::string rest;
  if (url.rfind("https://", 0) == 0)
    rest = url.substr(8);
  else if (ep.allow_http && url.rfind("http://", 0) == 0)
    rest = url.substr(7);
  else
    return false;
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string host = authority.substr(0, authority.find(':'));
  if (authority.size() > host.size()) {
    std::string port = authority.substr(host.size() + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
      return false;
  }
  // Letters, digits, dots and hyphens only: no user info, no escapes.
  if (host.empty() ||
      host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string::npos)
    return false;
  for (const auto& domain : ep.service_domains)
    if (host == domain || (host.size() > domain.size() &&
                           host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
                           host[host.size() - domain.size() - 1] == '.'))
      return true;
  return false;
}
