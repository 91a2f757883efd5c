/*
 * Obtains short-lived stream credentials for the qwen provider from the account's backend and
 * holds the last one until shortly before it expires. managed_stream answers from the held stream
 * when it can; otherwise it takes the account's token, posts the model name, decodes the reply and
 * stores the result under the mutex. Failures of that exchange pass through stream_refused, which
 * turns a BackendError into the error kinds the engine acts on. DesktopCredentialSource holds no
 * key: it only marks qwen as managed and refuses to save.
 */
#include "velm/velm-account/credentials.h"

#include <boost/json/value.hpp>

#include "log.h"
#include "replies.h"
#include "requests.h"
#include "velm/shared-types/json_read.h"
#include "velm/shared-types/json_write.h"
#include "velm/shared-types/log.h"

namespace velm::account {

namespace {

// Held credentials count as expired this long early: one expiring at 1,000,000 ms is reused only
// while now is below 940,000.
constexpr std::int64_t kRenewBeforeExpiryMs = 60'000;

using providers::ProviderError;
using K = providers::ProviderErrorKind;

// The engine tries the stream again only for passing faults (no answer, a
// rate limit, a server fault, a reply it could not read); a refusal moves
// it to the next service.
ProviderError stream_refused(const BackendError& error) {
  std::string message = "account credentials: " + error.debug();
  // The first match wins, so the order matters: a 503 becomes Network, a 403 Auth, a 429
  // RateLimited, and what is left, such as a 404, Protocol.
  if (error.kind == BackendError::Kind::network || error.status >= 500) return {K::Network, std::move(message)};
  if (error.kind == BackendError::Kind::signed_out || error.status == 403) return {K::Auth, std::move(message)};
  if (error.status == 429) return {K::RateLimited, std::move(message)};
  return {K::Protocol, std::move(message)};
}

std::string credential_request_body(std::string_view model) {
  std::string body;
  json::ObjectWriter obj(body);
  obj.string("provider", "qwen");
  obj.string("model", model);
  obj.close();
  return body;
}

}  // namespace

// A failure at any stage returns the error, so a partly filled credential never reaches the
// caller.
json::ReadResult<ManagedCredential> read_managed_credential(std::string_view body) {
  auto value = json::parse_strict(body);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object()) return std::unexpected(json::invalid_type(*value, "struct ManagedCredential"));
  ManagedCredential credential;
  using json::field;
  auto read = json::read_record(*value, "ManagedCredential",
                                {
                                    field<json::read_string>("url", credential.stream.url),
                                    field<json::read_string>("token", credential.stream.token),
                                    field<json::read_i64>("expiresAtUnixMs", credential.expires_at_unix_ms),
                                });
  if (!read) return std::unexpected(std::move(read.error()));
  return credential;
}

std::optional<providers::ProviderCredentials> DesktopCredentialSource::credentials(ProviderKind kind) {
  // A marker rather than a key: the real token comes from ManagedQwenCredentials::managed_stream.
  // Other kinds get an empty set, not nullopt.
  if (kind == ProviderKind::qwen) return providers::ProviderCredentials{{"managed", "1"}};
  return providers::ProviderCredentials{};
}

std::expected<void, std::string> DesktopCredentialSource::save(ProviderKind, std::string_view, std::string_view) {
  return std::unexpected(std::string("provider keys are managed by your account"));
}

std::optional<std::string> DesktopCredentialSource::source_name(ProviderKind kind) {
  if (kind == ProviderKind::qwen) return "account";
  return std::nullopt;
}

ManagedQwenCredentials::ManagedQwenCredentials(std::shared_ptr<Account> account, std::string model)
    : account_(std::move(account)), model_(std::move(model)) {}

// Writes the origin and model only; the held token must stay out of this text.
void ManagedQwenCredentials::describe(std::string& out) const {
  out += "ManagedQwenCredentials { origin: \"";
  out += account_->config().origin;
  out += "\", model: \"";
  out += model_;
  out += "\" }";
}

void ManagedQwenCredentials::invalidate() {
  // held_until_unix_ms_ may keep its old value, since it is read only while held_ is set.
  std::lock_guard lock(mutex_);
  held_.reset();
}

std::expected<providers::ManagedStream, ProviderError> ManagedQwenCredentials::managed_stream(ProviderKind kind) {
  if (kind != ProviderKind::qwen) return std::unexpected(ProviderError{K::Unsupported, "no managed credentials for this provider"});
  const auto now = static_cast<std::int64_t>(account_->now_unix_ms());
  {
    // The lock ends with this block, so a slow request does not hold up invalidate(). Two callers
    // that both find nothing held may each fetch, and the last to finish is kept.
    std::lock_guard lock(mutex_);
    if (held_ && now < held_until_unix_ms_) return *held_;
  }
  net::HttpClient* http = account_->config().http.get();
  if (!http) return std::unexpected(ProviderError{K::Network, std::string(kNoHttpClient)});
  // One snapshot gives the token and its generation together; the generation is needed below if
  // the backend refuses this token.
  TokenSnapshot held = account_->token();
  if (!held.token) return std::unexpected(ProviderError{K::NotConfigured, "sign in to translate (no account credentials)"});

  net::HttpRequest request{"POST", backend_url(*account_, "/api/v1/app/realtime/credentials"),
                           "Bearer " + *held.token, credential_request_body(model_), {}};
  auto sent = http->send(request);
  if (!sent) return std::unexpected(stream_refused(BackendError::network(sent.error().description)));
  if (sent->status < 200 || sent->status > 299) {
    BackendError error = classify_failure(*sent, now);
    // Passing the generation ties the sign-out to the token that was sent, not to whichever one
    // the account holds by now.
    if (error.kind == BackendError::Kind::signed_out) sign_out_refused_token(*account_, held.generation, error.replaced);
    return std::unexpected(stream_refused(error));
  }
  auto credential = decode_reply(BackendReply{sent->status, std::move(sent->body)}, &read_managed_credential);
  if (!credential) return std::unexpected(stream_refused(credential.error()));
  std::lock_guard lock(mutex_);
  held_ = credential->stream;
  // If the credential expires within a minute, this time has already passed: it is returned once
  // here and the next call fetches another.
  held_until_unix_ms_ = credential->expires_at_unix_ms - kRenewBeforeExpiryMs;
  return std::move(credential->stream);
}

}  // namespace velm::account
