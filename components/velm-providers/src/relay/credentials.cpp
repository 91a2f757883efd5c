/*
 * Turns an API key into the configuration a relay link is opened with. `request_relay_credentials`
 * posts the request, `relay_credentials_reply` sorts the answer by status, and
 * `parse_relay_credentials` reads a 2xx body. The JSON readers underneath report read errors,
 * which the parser turns into Protocol failures in one place. Nothing is retried or kept between
 * calls.
 */
#include "relay/credentials.h"

#include <limits>

#include <fmt/format.h>

#include "velm/shared-types/json_read.h"
#include "velm/shared-types/text.h"

namespace velm::providers::relay {

namespace {

using K = ProviderErrorKind;
namespace json = velm::json;

// Limits how much of a refusal's body ends up in an error message.
constexpr std::size_t kShownBodyChars = 300;

// Reads 64 bits first so that an oversized number is refused instead of wrapped: 2147483648 passes
// `read_i64` but fails the range test, while 2147483647 is accepted.
json::ReadResult<std::int32_t> read_i32(const boost::json::value& v) {
  auto wide = json::read_i64(v);
  if (!wide) return std::unexpected(std::move(wide.error()));
  if (*wide < std::numeric_limits<std::int32_t>::min() || *wide > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(json::invalid_value(fmt::format("integer `{}`", *wide), "i32"));
  }
  return static_cast<std::int32_t>(*wide);
}

// One relay as the service writes it. The last two fields stay optional so that an absent value
// can be told from a given 0 until the defaults are filled in.
struct RelayJson {
  std::string endpoint;
  std::int32_t port = 0;
  std::optional<std::int32_t> tcp_port;
  std::optional<std::int32_t> route_index;
};

json::ReadResult<std::vector<RelayJson>> read_relays(const boost::json::value& v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<RelayJson> out;
  for (const boost::json::value& element : v.as_array()) {
    // The element is appended first and filled in place; the reference holds because the vector
    // does not grow again before the next round. One bad element refuses the whole list.
    RelayJson& relay = out.emplace_back();
    using json::field;
    using json::Presence;
    auto read = json::read_record(element, "RelayJson",
                                  {
                                      field<json::read_string>("endpoint", relay.endpoint),
                                      field<read_i32>("port", relay.port),
                                      field<json::optional_of<read_i32>>("tcpPort", relay.tcp_port, Presence::optional),
                                      field<json::optional_of<read_i32>>("route_index", relay.route_index,
                                                                         Presence::optional),
                                  });
    if (!read) return std::unexpected(std::move(read.error()));
  }
  return out;
}

json::ReadResult<std::optional<std::string>> read_extra_info(const boost::json::value& v) {
  std::optional<std::string> hash;
  auto read = json::read_record(v, "ExtraInfo", {json::field<json::optional_of<json::read_string>>(
                                                    "workspaceIdHash", hash, json::Presence::optional)});
  if (!read) return std::unexpected(std::move(read.error()));
  return hash;
}

}  // namespace

std::expected<AoqConfig, ProviderError> parse_relay_credentials(std::string_view body) {
  auto refused = [](const json::ReadError& e) {
    return std::unexpected(ProviderError{K::Protocol, "qwen aoq credentials: " + e.message});
  };
  auto value = json::parse_strict(body);
  if (!value) return refused(value.error());
  AoqConfig config;
  std::optional<std::string> fingerprint;
  std::optional<std::vector<RelayJson>> relays;
  // The outer layer is the extraInfo record, the inner one the hash within it. Both must be
  // present before the hash is used.
  std::optional<std::optional<std::string>> extra;
  using json::field;
  using json::Presence;
  auto read = json::read_record(
      *value, "CredentialResponse",
      {
          field<json::read_string>("aoqTokenForClient", config.client_token),
          field<json::read_string>("sid", config.session_id),
          field<json::optional_of<json::read_string>>("clientRelayCertFingerprint", fingerprint, Presence::optional),
          field<json::optional_of<read_relays>>("clientRelayEndpoints", relays, Presence::optional),
          field<json::optional_of<read_extra_info>>("extraInfo", extra, Presence::optional),
      });
  if (!read) return refused(read.error());
  // A missing list and an empty one are refused alike, since a link needs an endpoint to reach.
  if (!relays || relays->empty()) {
    return std::unexpected(ProviderError{K::Protocol, "qwen aoq credentials have no relay endpoints"});
  }
  config.cert_fingerprint = fingerprint.value_or("");
  if (extra && *extra) config.workspace_id_hash = **extra;
  for (std::size_t i = 0; i < relays->size(); ++i) {
    RelayJson& r = (*relays)[i];
    // A second entry without tcpPort and route_index gets 0 and its list position 1; a given
    // route_index of 7 stays 7, whatever the position.
    config.endpoints.push_back(RelayEndpoint{std::move(r.endpoint), r.port, r.tcp_port.value_or(0),
                                             r.route_index.value_or(static_cast<std::int32_t>(i))});
  }
  return config;
}

std::expected<AoqConfig, ProviderError> relay_credentials_reply(unsigned status, std::string_view body) {
  if (status >= 200 && status <= 299) return parse_relay_credentials(body);
  // An error body can hold any bytes, so it is cut and made valid UTF-8 before it enters a
  // message.
  const std::string shown = text::utf8_lossy_prefix(body, kShownBodyChars);
  // The kind matters to the caller: `open_session` does not fall back to the WebSocket on Auth,
  // but under the auto transport it does for the other kinds.
  if (status == 401 || status == 403) return std::unexpected(ProviderError{K::Auth, "qwen rejected the API key: " + shown});
  if (status == 429) return std::unexpected(ProviderError{K::RateLimited, shown});
  const std::string text = fmt::format("qwen aoq http {}: {}", status, shown);
  // A 503 becomes Network and a 404 Protocol; other statuses below 500, such as a redirect, also
  // count as Protocol.
  return std::unexpected(ProviderError{status >= 500 ? K::Network : K::Protocol, text});
}

std::expected<AoqConfig, ProviderError> request_relay_credentials(net::HttpClient& http, const std::string& url,
                                                                  const std::string& api_key) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.authorization = "Bearer " + api_key;
  // The body is an empty JSON object; what differs between requests is the URL and the key.
  request.json_body = "{}";
  request.headers = {{"x-dashscope-rtc-transport", "moq"}};
  auto reply = http.send(request);
  // A failed send has no status to sort by, so it is reported as Network here.
  if (!reply) return std::unexpected(ProviderError{K::Network, "qwen aoq credentials: " + reply.error().description});
  return relay_credentials_reply(reply->status, reply->body);
}

}  // namespace velm::providers::relay
