#pragma once

#include <boost/asio/ssl/context.hpp>

#include "kit/tls.h"

namespace velm::providers {

class TlsConfig {
 public:
  explicit TlsConfig(boost::asio::ssl::context context) : context_(std::move(context)) {}
  // The OpenSSL context every client connection is made from. It is only
  // read after construction (the trust store locks itself when a test adds
  // a root).
  boost::asio::ssl::context& context() { return context_; }

 private:
  boost::asio::ssl::context context_;
};

}  // namespace velm::providers
