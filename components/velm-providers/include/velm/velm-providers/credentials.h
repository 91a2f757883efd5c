#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velm/shared-types/provider_kind.h"
#include "velm/velm-providers/provider_error.h"

namespace velm::providers {

// The credentials of one provider kind: key to value, ordered by key. Keys
// the providers read: "apiKey", "baseUrl", "region", "workspaceId",
// "aoqCredentialsUrl", "transport", "appId", "accessToken", "managed".
class ProviderCredentials {
 public:
  ProviderCredentials() = default;
  ProviderCredentials(std::initializer_list<std::pair<const std::string, std::string>> entries)
      : values_(entries) {}

  void set(std::string key, std::string value) { values_[std::move(key)] = std::move(value); }
  // The value of `key` (exact), if present.
  const std::string* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // A copy of the value of `key`, for work that outlives this object.
  std::optional<std::string> copy(std::string_view key) const {
    const std::string* value = find(key);
    return value ? std::optional<std::string>(*value) : std::nullopt;
  }
  const std::map<std::string, std::string, std::less<>>& values() const { return values_; }

  // "ProviderCredentials { fields: [\"apiKey\", ...] }": key names only,
  // never a value.
  void describe(std::string& out) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// The platform relay ("aoq") uplink client; its operations belong to the
// provider that uses it. Carried here only as a handle.
class AoqUplinkClient {
 public:
  virtual ~AoqUplinkClient() = default;
  virtual void describe(std::string& out) const = 0;
};

// A managed stream that the account backend hands out.
struct ManagedStream {
  std::string url;
  std::string token;  // secret: never logged
};

// The account's source of managed provider credentials.
class ManagedCredentialSource {
 public:
  virtual ~ManagedCredentialSource() = default;
  virtual void describe(std::string& out) const = 0;
  // Asks the account backend for the URL and token of a managed stream of
  // `kind`. Blocking: callers run it on the blocking pool. The error's kind
  // tells a passing fault (network, rate limit) from a refusal, since the
  // engine retries only the former.
  virtual std::expected<ManagedStream, ProviderError> managed_stream(ProviderKind kind) = 0;
  // The provider refused the stream handed out last as unauthorised: the
  // next `managed_stream` asks the backend again. A source that keeps
  // nothing has nothing to forget.
  virtual void invalidate() {}
};

// The program's one network configuration, handed unchanged to every
// provider. Copies share the two handles.
struct NetConfig {
  std::optional<std::string> https_proxy;  // provider WebSockets never use it
  std::shared_ptr<AoqUplinkClient> aoq;
  std::shared_ptr<ManagedCredentialSource> managed;

  // "NetConfig { https_proxy: None, aoq: None, managed: None }"; a proxy
  // password shows as "<redacted>".
  void describe(std::string& out) const;
};

// Whether `credentials` hold every key of at least one alternative of
// `kind`'s requirements (a key counts whatever its value).
bool credentials_configured(ProviderKind kind, const ProviderCredentials& credentials);

// `url` with the password of its user information replaced by "<redacted>".
std::string redact_url_password(std::string_view url);

}  // namespace velm::providers
