#pragma once

// The relay credentials of an API-key Qwen stream: one POST to the
// workspace's relay-credential endpoint, answered with the token, session
// and relay endpoints that the relay client opens a link with.

#include <expected>
#include <string>
#include <string_view>

#include "relay/aoq_client.h"
#include "velm/velm-net/http_client.h"

namespace velm::providers::relay {

// Reads a 2xx reply's body; Protocol "qwen aoq credentials: <why>" when it
// is not one JSON credential record.
std::expected<AoqConfig, ProviderError> parse_relay_credentials(std::string_view body);

// The credentials of a reply of any status: 2xx is parsed, the rest sorted
// by status with the body's first 300 characters.
std::expected<AoqConfig, ProviderError> relay_credentials_reply(unsigned status, std::string_view body);

// Sends the request with `api_key` and reads the reply. Blocking: callers
// run it on the blocking pool.
std::expected<AoqConfig, ProviderError> request_relay_credentials(net::HttpClient& http, const std::string& url,
                                                                  const std::string& api_key);

}  // namespace velm::providers::relay
