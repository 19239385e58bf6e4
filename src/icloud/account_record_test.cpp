/*
 * Runs a table of URLs through trusted_service_url under two endpoint sets: one with the iCloud
 * domains, and one that allows plain HTTP and knows just the loopback address.
 */
#include "icloud/account_record.h"

#include <gtest/gtest.h>

namespace {

// Which saved Find My URLs are used as they stand: the service's own hosts
// over HTTPS and nothing that could send the cookies elsewhere.
TEST(AccountRecord, TrustedServiceUrls) {
  service_endpoints release{};
  release.service_domains = {"icloud.com", "icloud.com.cn"};
  // Allowing HTTP must not widen the choice of hosts: user info, other host names and other
  // schemes are still refused under this set.
  service_endpoints sandbox{};
  sandbox.allow_http = true;
  sandbox.service_domains = {"127.0.0.1"};
  // The two flags are the answers expected from the endpoint set of the same name. No row is true
  // for both, since the sets have no domain in common.
  const struct {
    const char* url;
    bool release, sandbox;
  } cases[] = {
      {"https://p42-fmipweb.icloud.com:443", true, false},
      {"https://p42-fmipweb.icloud.com", true, false},
      {"https://icloud.com/x", true, false},
      {"https://fmipweb.icloud.com.cn:443", true, false},
      {"http://p42-fmipweb.icloud.com:443", false, false},
      {"https://user:pw@p42-fmipweb.icloud.com", false, false},
      {"https://p42-fmipweb.icloud.com@evil.example", false, false},
      {"https://evil.example/.icloud.com", false, false},
      {"https://evilicloud.com", false, false},
      {"https://icloud.com.evil.example", false, false},
      {"https://p42-fmipweb.icloud.com:443x", false, false},
      {"https://p42-fmipweb.icloud.com:", false, false},
      {"https://%70.icloud.com", false, false},
      {"https://[::1]:443", false, false},
      {"", false, false},
      {"http://127.0.0.1:40123", false, true},
      {"http://user:pw@127.0.0.1:40123", false, false},
      {"http://localhost:40123", false, false},
      {"http://127.0.0.1.evil.example:40123", false, false},
      {"ftp://127.0.0.1:40123", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trusted_service_url(c.url, release), c.release) << c.url;
    EXPECT_EQ(trusted_service_url(c.url, sandbox), c.sandbox) << c.url;
  }
}

}  // namespace
