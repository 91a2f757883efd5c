#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace velm::providers {

// The process-wide TLS client configuration shared by the provider
// WebSocket connects and the program's HTTP client: TLS 1.2 and 1.3, servers
// verified against the Mozilla root set that Debian's ca-certificates ships,
// no client certificate, no ALPN. Opaque here so that OpenSSL and Asio stay
// out of the headers that most of the program includes.
class TlsConfig;

// Builds the configuration on first use, under a once guard; later calls
// return the same configuration, or the same "tls setup: ..." failure text
// (a failure is kept for the life of the process).
std::expected<std::shared_ptr<TlsConfig>, std::string> shared_tls_config();

// Trusts one more root certificate (PEM) in the shared configuration. Tests
// use it for a certificate authority they made themselves; the program never
// calls it.
std::expected<void, std::string> add_trusted_root_pem(std::string_view pem);

// What the program's HTTP client takes from the shared configuration: the
// same trust anchors and protocol versions, applied to the OpenSSL context of
// each connection (for libcurl, from its SSL context callback).
class HttpClientTls {
 public:
  explicit HttpClientTls(std::shared_ptr<TlsConfig> config) : config_(std::move(config)) {}
  // Copies the trusted roots and the TLS version limits into `ssl_ctx`
  // (an OpenSSL SSL_CTX*). Returns false when OpenSSL refused a setting.
  bool configure_ssl_ctx(void* ssl_ctx) const;

 private:
  std::shared_ptr<TlsConfig> config_;
};

// The builder of the program's HTTP client, or the text of the TLS failure.
std::expected<HttpClientTls, std::string> build_http_client();

}  // namespace velm::providers
