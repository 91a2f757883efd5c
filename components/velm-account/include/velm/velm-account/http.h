// The HTTP client the account keeps for every request to its backend.
#pragma once

#include <memory>
#include <string_view>

#include "velm/velm-net/http_client.h"

namespace velm::account {

// Product name, version and operating system, as the backend sees them.
inline constexpr std::string_view kAccountUserAgent = "Velmora/0.1.9 (Linux)";

// 15 s per request from connecting to the last body byte; kept-alive
// connections shared by every request and closed after 20 s idle. None when
// the shared trusted roots cannot be loaded.
std::shared_ptr<net::HttpClient> make_account_http_client();

}  // namespace velm::account
