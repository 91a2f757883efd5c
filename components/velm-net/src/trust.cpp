#include "velm/velm-net/trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

namespace velm::net {

namespace {

// Debian's ca-certificates bundle: the Mozilla roots for TLS server
// authentication. Nothing else is trusted.
constexpr const char* kRootBundle = "/etc/ssl/certs/ca-certificates.crt";

std::string openssl_reason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

struct Roots {
  X509_STORE* store = nullptr;  // owned; lives as long as the process
  std::string failure;          // why there is no store
};

const Roots& roots() {
  static const Roots loaded = [] {
    Roots r;
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
      r.failure = "tls setup: " + openssl_reason();
    } else if (X509_STORE_load_file(store, kRootBundle) != 1) {
      r.failure = "tls setup: no usable root certificates (" + openssl_reason() + ")";
      X509_STORE_free(store);
    } else {
      r.store = store;
    }
    return r;
  }();
  return loaded;
}

}  // namespace

std::expected<void, std::string> shared_trust() {
  if (roots().store == nullptr) return std::unexpected(roots().failure);
  return {};
}

std::expected<void, std::string> apply_shared_trust(void* ssl_ctx) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  X509_STORE* store = roots().store;
  if (store == nullptr) return std::unexpected(roots().failure);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 || X509_STORE_up_ref(store) != 1) {
    return std::unexpected("tls setup: " + openssl_reason());
  }
  // The context takes the reference: every connection reads the one store,
  // so a root added later counts for contexts made earlier too.
  SSL_CTX_set_cert_store(ctx, store);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return {};
}

std::expected<void, std::string> add_trusted_root_pem(std::string_view pem) {
  if (auto ready = shared_trust(); !ready) return ready;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return std::unexpected(openssl_reason());
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return std::unexpected("not a PEM certificate: " + openssl_reason());
  // The store locks itself: connections may verify while a root is added.
  const bool added = X509_STORE_add_cert(roots().store, cert) == 1;
  X509_free(cert);
  if (!added) return std::unexpected(openssl_reason());
  return {};
}

}  // namespace velm::net
