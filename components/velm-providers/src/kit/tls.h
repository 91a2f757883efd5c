#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace velm::providers {

// The process-wide TLS client configuration of the provider WebSocket
// connects, on the program's shared roots (velm-net's trust.h, which the
// HTTP client uses too): TLS 1.2 and 1.3, no client certificate, no ALPN.
// Opaque here so that OpenSSL and Asio stay out of the headers that most of
// the program includes.
class TlsConfig;

// Builds the configuration on first use, under a once guard; later calls
// return the same configuration, or the same "tls setup: ..." failure text
// (a failure is kept for the life of the process).
std::expected<std::shared_ptr<TlsConfig>, std::string> shared_tls_config();

// Trusts one more root certificate (PEM) in the shared roots. Tests use it
// for a certificate authority they made themselves; the program never calls
// it.
std::expected<void, std::string> add_trusted_root_pem(std::string_view pem);

}  // namespace velm::providers
