/*
 * Checks where a provider's credentials come from and how the account's stream credential is
 * cached. The desktop source merely marks Qwen as managed; the URL and token are fetched by the
 * managed source from the backend with the account's own token. The fixture's clock drives expiry,
 * and request counts show whether the cache or the backend answered. The failure test runs from no
 * token, through errors that leave the sign-in alone, to a refusal that ends it.
 */
#include <gtest/gtest.h>

#include "test_support.h"
#include "velm/velm-account/credentials.h"

namespace velm::account {
namespace {

using namespace std::chrono_literals;
using testing::AccountTest;
using testing::Reply;

constexpr std::string_view kCredentialPath = "/api/v1/app/realtime/credentials";

TEST(DesktopCredentialSource, OnlyQwenThroughTheAccount) {
  DesktopCredentialSource source;
  // For these providers the source returns a present but empty set rather than no set, and it
  // refuses to save a key even when the value is empty.
  for (ProviderKind kind : {ProviderKind::openai, ProviderKind::gemini, ProviderKind::seed, ProviderKind::mock}) {
    ASSERT_TRUE(source.credentials(kind));
    EXPECT_TRUE(source.credentials(kind)->values().empty());
    EXPECT_EQ(source.source_name(kind), std::nullopt);
    EXPECT_EQ(source.save(kind, "apiKey", "").error(), "provider keys are managed by your account");
  }
  auto qwen = source.credentials(ProviderKind::qwen);
  ASSERT_TRUE(qwen);
  // The value is a marker, not a key. It is enough for the provider to count as configured, while
  // the real token is fetched later through ManagedQwenCredentials.
  EXPECT_EQ(qwen->values(), (std::map<std::string, std::string, std::less<>>{{"managed", "1"}}));
  EXPECT_TRUE(providers::credentials_configured(ProviderKind::qwen, *qwen));
  EXPECT_EQ(source.source_name(ProviderKind::qwen), "account");
}

std::string credential_json(std::string_view token, std::int64_t expires) {
  // The token is pasted in without escaping, so tests must pass text that needs none.
  return R"({"url":"wss://stream.test/ws","token":")" + std::string(token) + R"(","expiresAtUnixMs":)" +
         std::to_string(expires) + "}";
}

TEST_F(AccountTest, ManagedCredentialIsReusedUntilAMinuteBeforeItsExpiry) {
  sign_in_fully();
  auto source = std::make_shared<ManagedQwenCredentials>(account_, "qwen3.8-livetranslate-flash-realtime");
  // The credential lives 600 s and is reused until 60 s before its end, so the switch falls 540 s
  // from now.
  const std::int64_t expires = clock_->unix_ms() + 600'000;
  backend_.script("POST", std::string(kCredentialPath), Reply::json(200, credential_json("s-secret-1", expires)));
  auto first = source->managed_stream(ProviderKind::qwen);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->url, "wss://stream.test/ws");
  EXPECT_EQ(first->token, "s-secret-1");
  auto request = backend_.next_request("POST", kCredentialPath);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->headers["authorization"], "Bearer t-secret-1");
  EXPECT_EQ(request->headers["content-type"], "application/json");
  EXPECT_EQ(request->body, R"({"provider":"qwen","model":"qwen3.8-livetranslate-flash-realtime"})");

  // At 539 s there are 61 s left and the cached token still serves; the second added below leaves
  // exactly 60 s, which already forces a new request.
  clock_->advance(539s);
  EXPECT_EQ(source->managed_stream(ProviderKind::qwen)->token, "s-secret-1");
  EXPECT_EQ(backend_.request_count("POST", kCredentialPath), 1u);
  backend_.script("POST", std::string(kCredentialPath), Reply::json(200, credential_json("s-secret-2", expires + 600'000)));
  clock_->advance(1s);
  EXPECT_EQ(source->managed_stream(ProviderKind::qwen)->token, "s-secret-2");
  // The second credential still has 660 s to run, so the third request can only come from the
  // invalidation.
  source->invalidate();
  EXPECT_TRUE(source->managed_stream(ProviderKind::qwen));
  EXPECT_EQ(backend_.request_count("POST", kCredentialPath), 3u);
  EXPECT_FALSE(source->managed_stream(ProviderKind::seed));

  // The description may end up in logs, so it must not contain the token.
  std::string described;
  source->describe(described);
  EXPECT_EQ(described.find("secret"), std::string::npos);
}

TEST_F(AccountTest, ManagedCredentialFailures) {
  auto source = std::make_shared<ManagedQwenCredentials>(account_, "m");
  // Without an account token the call fails before reaching the network, and the kind tells the
  // caller to ask for a sign-in instead of retrying.
  auto no_token = source->managed_stream(ProviderKind::qwen);
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error(), (providers::ProviderError{providers::ProviderErrorKind::NotConfigured,
                                                         "sign in to translate (no account credentials)"}));
  EXPECT_EQ(backend_.request_count(), 0u);

  sign_in_fully();
  // The reply lacks expiresAtUnixMs. Without an expiry the credential could not be cached
  // correctly, so the whole reply is rejected and the message names the field.
  backend_.script("POST", std::string(kCredentialPath), Reply::json(200, R"({"url":"wss://x","token":"t"})"));
  auto undecodable = source->managed_stream(ProviderKind::qwen);
  ASSERT_FALSE(undecodable);
  EXPECT_NE(undecodable.error().message.find("decode: missing field `expiresAtUnixMs`"), std::string::npos)
      << undecodable.error();
  backend_.script("POST", std::string(kCredentialPath), Reply::error(429, "busy"));
  EXPECT_NE(source->managed_stream(ProviderKind::qwen).error().message.find("status: 429"), std::string::npos);
  // Neither the unreadable reply nor the 429 says anything about the account's token, so the user
  // stays signed in.
  EXPECT_EQ(account_->state().status, AccountStatus::signedIn);

  backend_.script("POST", std::string(kCredentialPath), Reply::error(401, "session_replaced"));
  EXPECT_FALSE(source->managed_stream(ProviderKind::qwen));
  // The sign-out touches the state, the token in memory and the keyring entry, so outstanding work
  // is allowed to finish before they are checked.
  settle();
  EXPECT_EQ(account_->state().status, AccountStatus::signedOut);
  EXPECT_EQ(account_->state().signed_out_reason, SignedOutReason::replaced);
  EXPECT_FALSE(account_->has_token());
  EXPECT_EQ(keyring_->entry_count(), 0u);
  EXPECT_FALSE(log_.mentions("t-secret-1"));
}

}  // namespace
}  // namespace velm::account
