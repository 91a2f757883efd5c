/*
 * Builds the HTTP client for account requests, with a time limit for the whole request and reused
 * connections, or logs the trust error and returns null, which users of the client must check for.
 */
#include "velm/velm-account/http.h"

#include "log.h"
#include "velm/shared-types/log.h"

namespace velm::account {

std::shared_ptr<net::HttpClient> make_account_http_client(std::expected<void, std::string> trust) {
  if (!trust) {
    velm::log::error(account_log(), "no http client", velm::log::kv("error", trust.error()));
    return nullptr;
  }
  net::CurlHttpOptions options;
  options.total_timeout = std::chrono::seconds(15);
  options.pool_connections = true;
  options.idle_timeout = std::chrono::seconds(20);
  options.user_agent = std::string(kAccountUserAgent);
  return net::make_curl_http_client(std::move(options));
}

}  // namespace velm::account
