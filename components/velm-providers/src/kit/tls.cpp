#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include "kit/tls_context.h"

namespace velm::providers {

namespace {

// Debian's ca-certificates bundle: the Mozilla roots for TLS server
// authentication. The provider connects trust nothing else.
constexpr const char* kRootBundle = "/etc/ssl/certs/ca-certificates.crt";

std::string openssl_reason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::expected<std::shared_ptr<TlsConfig>, std::string> build_tls_config() {
  boost::system::error_code ec;
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
  SSL_CTX* native = context.native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return std::unexpected("tls setup: " + openssl_reason());
  }
  // The bundle replaces OpenSSL's default paths; nothing else is trusted.
  if (SSL_CTX_load_verify_locations(native, kRootBundle, nullptr) != 1) {
    return std::unexpected("tls setup: no usable root certificates (" + openssl_reason() + ")");
  }
  context.set_verify_mode(boost::asio::ssl::verify_peer, ec);
  if (ec) return std::unexpected("tls setup: " + ec.message());
  return std::make_shared<TlsConfig>(std::move(context));
}

}  // namespace

std::expected<std::shared_ptr<TlsConfig>, std::string> shared_tls_config() {
  static std::once_flag once;
  static std::expected<std::shared_ptr<TlsConfig>, std::string> slot{std::unexpect, ""};
  std::call_once(once, [] { slot = build_tls_config(); });
  return slot;
}

std::expected<void, std::string> add_trusted_root_pem(std::string_view pem) {
  auto config = shared_tls_config();
  if (!config) return std::unexpected(config.error());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return std::unexpected(openssl_reason());
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return std::unexpected("not a PEM certificate: " + openssl_reason());
  X509_STORE* store = SSL_CTX_get_cert_store((*config)->context().native_handle());
  const bool added = X509_STORE_add_cert(store, cert) == 1;
  X509_free(cert);
  if (!added) return std::unexpected(openssl_reason());
  return {};
}

bool HttpClientTls::configure_ssl_ctx(void* ssl_ctx) const {
  auto* target = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX* source = config_->context().native_handle();
  if (SSL_CTX_set_min_proto_version(target, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(target, TLS1_3_VERSION) != 1) {
    return false;
  }
  // Share the one trust store: the HTTP client then trusts exactly what the
  // provider connects trust.
  X509_STORE* store = SSL_CTX_get_cert_store(source);
  if (X509_STORE_up_ref(store) != 1) return false;
  SSL_CTX_set_cert_store(target, store);
  SSL_CTX_set_verify(target, SSL_VERIFY_PEER, nullptr);
  return true;
}

std::expected<HttpClientTls, std::string> build_http_client() {
  auto config = shared_tls_config();
  if (!config) return std::unexpected(config.error());
  return HttpClientTls(*config);
}

}  // namespace velm::providers
