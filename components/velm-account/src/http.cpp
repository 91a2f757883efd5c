#include "velm/velm-account/http.h"

#include "velm/velm-net/trust.h"

namespace velm::account {

std::shared_ptr<net::HttpClient> make_account_http_client() {
  if (!net::shared_trust()) return nullptr;
  net::CurlHttpOptions options;
  options.total_timeout = std::chrono::seconds(15);
  options.pool_connections = true;
  options.idle_timeout = std::chrono::seconds(20);
  options.user_agent = std::string(kAccountUserAgent);
  return net::make_curl_http_client(std::move(options));
}

}  // namespace velm::account
