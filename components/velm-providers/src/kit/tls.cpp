/*
 * Builds one TLS client context on the shared roots, with verification of the server on, and hands
 * the same pointer to all callers. Errors come back as text.
 */
#include <mutex>

#include "kit/tls_context.h"
#include "velm/velm-net/trust.h"

namespace velm::providers {

namespace {

std::expected<std::shared_ptr<TlsConfig>, std::string> build_tls_config() {
  if (auto ready = net::shared_trust(); !ready) return std::unexpected(ready.error());
  boost::system::error_code ec;
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
  // The program's one set of roots, shared with the HTTP client.
  if (auto applied = net::apply_shared_trust(context.native_handle()); !applied) {
    return std::unexpected(applied.error());
  }
  // OpenSSL clients do not insist on a valid server chain by default; this mode makes the
  // handshake fail without one.
  context.set_verify_mode(boost::asio::ssl::verify_peer, ec);
  if (ec) return std::unexpected("tls setup: " + ec.message());
  return std::make_shared<TlsConfig>(std::move(context));
}

}  // namespace

std::expected<std::shared_ptr<TlsConfig>, std::string> shared_tls_config() {
  static std::once_flag once;
  static std::expected<std::shared_ptr<TlsConfig>, std::string> slot{std::unexpect, ""};
  // Concurrent first callers wait here until the slot is written, so the empty placeholder error
  // is not what they read.
  std::call_once(once, [] { slot = build_tls_config(); });
  return slot;
}

std::expected<void, std::string> add_trusted_root_pem(std::string_view pem) { return net::add_trusted_root_pem(pem); }

}  // namespace velm::providers
