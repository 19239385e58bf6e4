#include "endpoints.h"

service_endpoints endpoints() {
  return {
      .auth_url = "https://idmsa.apple.com/appleauth/auth",
      .setup_url = "https://setup.icloud.com/setup/ws/1",
      .web_origin = "https://www.icloud.com",
      .cn_setup_url = "https://setup.icloud.com.cn/setup/ws/1",
      .cn_web_origin = "https://www.icloud.com.cn",
      .widget_key = "d39ba9916b7251055b22c7f910e2ea796ee65e98b2ddecea8f5dde8d9d1a815d",
      // The vendor's web host by name (so name resolution is tested too), then
      // a public resolver by address, which answers on 443 without DNS.
      .probe = {{"www.apple.com", 443}, {"1.1.1.1", 443}},
      .probe_timeout_ms = 3000,
      .connect_timeout_ms = 10000,
      .request_timeout_ms = 60000,
      .optional_request_timeout_ms = 10000,
      // Well below the two minutes after which the interface gives up waiting.
      .command_timeout_ms = 60000,
      .allow_http = false,
      .service_domains = {"icloud.com", "icloud.com.cn"},
  };
}
