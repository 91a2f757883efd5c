/*
 * Reads the signed-in user's profile from the backend and turns the result into the account's
 * state. refresh_profile takes one snapshot of the token and its generation, sends the request
 * with that token, decodes the body through read_me_json and applies the outcome only while the
 * same generation is held. Sign-ins and sign-outs may happen during the request, so every change
 * after the await has to go through that generation.
 */
#include <boost/json/value.hpp>

#include "log.h"
#include "replies.h"
#include "requests.h"
#include "velm/shared-types/json_read.h"
#include "velm/shared-types/log.h"

namespace velm::account {

namespace {

// One item that is not a string fails the whole list, and with it the profile.
json::ReadResult<std::vector<std::string>> read_string_list(const boost::json::value& v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<std::string> items;
  for (const auto& item : v.as_array()) {
    auto text = json::read_string(item);
    if (!text) return std::unexpected(std::move(text.error()));
    items.push_back(std::move(*text));
  }
  return items;
}

}  // namespace

// The profile reply {"id","name","email"?,"avatarUrl"?,"identities"?};
// other members are skipped, a repeated one refused.
json::ReadResult<AccountInfo> read_me_json(std::string_view body) {
  auto value = json::parse_strict(body);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object()) return std::unexpected(json::invalid_type(*value, "struct MeJson"));
  AccountInfo info;
  using json::field;
  using json::Presence;
  auto read = json::read_record(*value, "MeJson",
                                {
                                    field<json::read_string>("id", info.user_id),
                                    field<json::read_string>("name", info.name),
                                    field<json::optional_of<json::read_string>>("email", info.email, Presence::optional),
                                    field<json::optional_of<json::read_string>>("avatarUrl", info.avatar_url,
                                                                                Presence::optional),
                                    field<read_string_list>("identities", info.sign_in_methods, Presence::defaulted),
                                });
  if (!read) return std::unexpected(std::move(read.error()));
  return info;
}

runtime::Async<AccountState> refresh_profile(std::shared_ptr<Account> account) {
  TokenSnapshot held = account->token();
  if (!held.token) {
    // With no token there is nothing to ask; a browser sign-in that is waiting for its callback
    // keeps its status.
    co_return account->update([](AccountState& state) {
      if (state.status != AccountStatus::waiting) state.status = AccountStatus::signedOut;
      state.account.reset();
    });
  }
  // The token is moved out here; held.generation stays valid for the checks below.
  auto reply = co_await send_with_token(*account, "GET", "/api/v1/me", std::nullopt, std::move(held.token));
  std::expected<AccountInfo, BackendError> profile =
      reply ? decode_reply(*reply, &read_me_json) : std::unexpected(std::move(reply.error()));

  if (profile) {
    // The time of the answer, not of the request.
    const std::uint64_t now = account->now_unix_ms();
    co_return account->update_if_token(held.generation, [&](AccountState& state) {
      state.status = AccountStatus::signedIn;
      state.account = std::move(*profile);
      state.signed_out_reason.reset();
      state.refreshed_at_ms = now;
    });
  }
  if (profile.error().kind == BackendError::Kind::signed_out) {
    // Only the token this refresh was sent with is forgotten: a sign-in
    // that happened meanwhile keeps its new token and its view.
    co_return sign_out_refused_token(*account, held.generation, profile.error().replaced);
  }
  velm::log::warn(account_log(), "account refresh failed", velm::log::kv("e", profile.error().debug()));
  co_return account->update_if_token(held.generation, [](AccountState& state) {
    // A refresh that failed for another reason, such as the network, proves nothing against the
    // token: a start still loading counts as signed in, and any other status and the last known
    // profile stay.
    if (state.status == AccountStatus::loading) state.status = AccountStatus::signedIn;
  });
}

}  // namespace velm::account
