/*
 * Settles which backend origin the account uses. acceptable_origin checks an origin text, and
 * resolve_account_origin puts an accepted environment value before the compiled-in one. The check
 * applies to the environment value alone; the compiled-in one is returned as it is, also when the
 * environment value is refused with a warning.
 */
#include "velm/velm-account/origin.h"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/parse.hpp>

#include <cstdlib>

#include "log.h"
#include "velm/shared-types/log.h"

#ifndef VELM_ACCOUNT_ORIGIN
#error "the build sets VELM_ACCOUNT_ORIGIN"
#endif

namespace velm::account {

namespace {

bool loopback_host(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return (url.host_ipv4_address().to_uint() >> 24) == 127;
    case boost::urls::host_type::ipv6:
      return url.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      return url.encoded_host() == "localhost";
    default:
      return false;
  }
}

// The text as an origin (scheme, host, optional port; nothing else), if
// it is one the account may use.
std::optional<std::string> acceptable_origin(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url || !url->has_authority() || url->encoded_host().empty() || url->has_userinfo() || url->has_query() ||
      url->has_fragment() || !(url->encoded_path().empty() || url->encoded_path() == "/")) {
    return std::nullopt;
  }
  // Plain http passes only for a loopback host, since requests carry the account's token in a
  // header.
  const bool https = url->scheme_id() == boost::urls::scheme::https;
  const bool local_http = url->scheme_id() == boost::urls::scheme::http && loopback_host(*url);
  if (!https && !local_http) return std::nullopt;
  std::string origin(text);
  if (origin.ends_with('/')) origin.pop_back();
  return origin;
}

}  // namespace

std::string_view built_in_account_origin() { return VELM_ACCOUNT_ORIGIN; }

std::string resolve_account_origin(std::string_view built_in, std::optional<std::string_view> environment) {
  if (environment) {
    if (auto origin = acceptable_origin(*environment)) return *origin;
    velm::log::warn(account_log(), "ignoring VELM_ACCOUNT_ORIGIN: not https or a loopback http origin",
                    velm::log::kv("value", *environment));
  }
  return std::string(built_in);
}

std::string account_origin_at_start() {
  const char* value = std::getenv("VELM_ACCOUNT_ORIGIN");
  return resolve_account_origin(built_in_account_origin(),
                                value ? std::optional<std::string_view>(value) : std::nullopt);
}

}  // namespace velm::account
