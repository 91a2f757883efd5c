// The HTTP client the account keeps for every request to its backend.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "velm/velm-net/http_client.h"
#include "velm/velm-net/trust.h"

namespace velm::account {

// Product name, version and operating system, as the backend sees them.
inline constexpr std::string_view kAccountUserAgent = "Velmora/0.1.9 (Linux)";

// 15 s per request from connecting to the last body byte; kept-alive
// connections shared by every request and closed after 20 s idle. None,
// logged "no http client" with the reason, when `trust` (the shared trusted
// roots) failed.
std::shared_ptr<net::HttpClient> make_account_http_client(std::expected<void, std::string> trust = net::shared_trust());

}  // namespace velm::account
