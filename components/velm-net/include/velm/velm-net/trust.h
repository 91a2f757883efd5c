// The program's one set of trusted root certificates, shared by the HTTP
// client and the provider WebSocket connects, so that both trust exactly the
// same servers: the Mozilla roots that Debian's ca-certificates ships, TLS
// 1.2 and 1.3, the peer always verified.
//
//   if (auto ready = net::shared_trust(); !ready) fail(ready.error());
//   net::apply_shared_trust(ssl_ctx);   // an OpenSSL SSL_CTX*, per connection
//
// OpenSSL stays out of this header: contexts pass as `void*`.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velm::net {

// Loads the roots on first use, under a once guard. A failure ("tls setup:
// ...") is kept for the life of the process: nothing is then trusted.
std::expected<void, std::string> shared_trust();

// Makes `ssl_ctx` (an SSL_CTX*) verify peers against the shared roots and
// speak TLS 1.2 or 1.3 only. Fails ("tls setup: ...") when the roots are
// unavailable or OpenSSL refused a setting; the context must then not be used.
std::expected<void, std::string> apply_shared_trust(void* ssl_ctx);

// Trusts one more root (PEM) everywhere the shared roots apply. Tests use it
// for a certificate authority they made; the program never calls it.
std::expected<void, std::string> add_trusted_root_pem(std::string_view pem);

}  // namespace velm::net
