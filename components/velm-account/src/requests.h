// Sending requests to the account backend on the shared HTTP client.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velm/shared-types/json_error.h"
#include "velm/velm-account/account.h"
#include "velm/velm-account/backend.h"
#include "velm/velm-net/http_client.h"

namespace velm::account {

// One exchange on the blocking pool; the client must be present. The job
// holds the client: a caller aborted meanwhile (the program's exit) stops
// waiting while the exchange goes on.
runtime::Async<std::expected<net::HttpResponse, net::HttpError>> send_http(std::shared_ptr<net::HttpClient> http,
                                                                           net::HttpRequest request);

// The origin followed directly by `path`: no resolution, no escaping.
std::string backend_url(const Account& account, std::string_view path);

// A 2xx answer of the backend.
struct BackendReply {
  std::uint16_t status = 0;
  std::string body;
};

// The authorized request with `token` (none: no Authorization header):
// 2xx gives the reply, every other outcome its BackendError.
runtime::Async<std::expected<BackendReply, BackendError>> send_with_token(Account& account, std::string method,
                                                                          std::string path,
                                                                          std::optional<std::string> json_body,
                                                                          std::optional<std::string> token);
// The same with the token the account holds now.
runtime::Async<std::expected<BackendReply, BackendError>> send_authorized(Account& account, std::string method,
                                                                          std::string path,
                                                                          std::optional<std::string> json_body);

// The failure a non-2xx answer stands for: 401 signed out (replaced for the
// code "session_replaced"), any other status a server failure with the
// error code and the Retry-After wait.
BackendError classify_failure(const net::HttpResponse& response, std::int64_t now_unix_ms);

// The backend refused the token the request was sent with (`generation`):
// forgets it and shows the view signed out (replaced or revoked). A token
// that has changed since is left alone and the view only re-sent.
AccountState sign_out_refused_token(Account& account, std::uint64_t generation, bool replaced);

// Decodes a 2xx body; a body that does not decode is a server failure with
// that status and the code "decode: " and the reader's text.
template <class T>
std::expected<T, BackendError> decode_reply(const BackendReply& reply,
                                            json::ReadResult<T> (*reader)(std::string_view)) {
  json::ReadResult<T> decoded = reader(reply.body);
  if (!decoded) return std::unexpected(BackendError::server(reply.status, "decode: " + decoded.error().message, {}));
  return std::move(*decoded);
}

}  // namespace velm::account
