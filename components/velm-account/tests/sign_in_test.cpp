/*
 * Drives the browser sign-in end to end on a virtual clock: an attempt opens a URL, a deep link
 * brings back its state and a code, the code is exchanged for a token, and the token loads the
 * profile and goes to the keyring. The AccountTest fixture holds the shared backend, clock,
 * keyring, opener, shell and log that the tests script and then inspect. Replies are scripted
 * before the step that needs them, and background work is run with settle() or a clock advance
 * before its effects are checked. The remaining tests cover refused callbacks, retries, expiry,
 * sign-out and the device id.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <string>

#include "test_support.h"
#include "velm/velm-account/device_id.h"
#include "velm/velm-account/sign_in.h"
#include "velm/velm-account/sign_out.h"
#include "velm/velm-platform/machine_id.h"

namespace velm::account {
namespace {

using namespace std::chrono_literals;
using testing::AccountTest;
using testing::json_of;
using testing::Reply;

constexpr std::string_view kTokenPath = "/api/v1/auth/app/token";

// Computes the challenge independently of the code under test. A SHA-256 digest is 32 bytes, which
// base64 turns into 44 characters ending in one '='; with the padding stripped 43 remain, the
// length the sign-in test expects in the URL.
std::string base64url_sha256(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // EVP_EncodeBlock writes 44 characters and a terminating NUL for a 32-byte digest, so 64 bytes
  // leave room; its return value leaves the NUL out.
  unsigned char out[64] = {};
  int n = EVP_EncodeBlock(out, digest, sizeof digest);
  std::string b64(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  while (b64.back() == '=') b64.pop_back();
  // The URL-safe alphabet replaces the two characters that would need escaping in a query string.
  std::replace(b64.begin(), b64.end(), '+', '-');
  std::replace(b64.begin(), b64.end(), '/', '_');
  return b64;
}

// Returns the raw, still encoded value of a key that must be present in the URL. The search is
// plain text for "key=", so the key must not also be the tail of an earlier parameter's name.
std::string query_value(const std::string& url, std::string_view key) {
  std::size_t at = url.find(std::string(key) + "=");
  // For the last parameter find('&') gives npos, and the count stays so large that substr stops at
  // the end of the string. In "?a=1&os=x" the key "os" is found at 5, so the value starts at 5 + 2
  // + 1 = 8 and is "x".
  return url.substr(at + key.size() + 1, url.find('&', at) - at - key.size() - 1);
}

// A value as application/x-www-form-urlencoded writes it, decoded.
std::string form_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The plus is tested on the encoded text, so a real plus, written "%2B", comes out as '+' and
    // not as a space.
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      // Two characters must follow the percent sign, else it is copied as it stands. "%2B" gives
      // 0x2B, and the skip of two together with the loop's own step passes all three characters.
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

TEST(SignInText, ConfirmationCodeAndLanguagePrefixes) {
  // Pins the derivation to a fixed result, so a change to the code shown to the user fails here.
  EXPECT_EQ(derive_confirmation_code("abc"), "Q9W-1DF");
  // Letter case does not matter ("ZH-HANT", "PT"), but the tag must be a listed one: "pt-PT" and
  // "zh-SG" do not fall back to their base language, and " ja" is not trimmed. Such tags, like
  // English, get the site without a prefix.
  const std::pair<std::string_view, std::string_view> prefixes[] = {
      {"zh-CN", "/zh-cn"}, {"ZH-HANT", "/zh-tw"}, {"zh-hk", "/zh-tw"}, {"PT", "/pt-br"}, {"ja", "/ja"},
      {"vi", "/vi"},       {"en", ""},            {"en-US", ""},       {"pt-PT", ""},     {"zh-SG", ""},
      {" ja", ""},         {"", ""},
  };
  for (const auto& [language, prefix] : prefixes) EXPECT_EQ(site_language_prefix(language), prefix) << language;
}

// Follows one token through its whole life: issued for a code, used as bearer, kept in the
// keyring, picked up by a second account object, then revoked and deleted. The unknown fields
// "other" and "x" in the replies must be ignored.
TEST_F(AccountTest, WholeSignInThroughTheCallbackThenRestartAndSignOut) {
  backend_.script("POST", std::string(kTokenPath), Reply::json(200, R"({"other":1,"token":"t-secret-1"})"));
  backend_.script("GET", "/api/v1/me",
                  Reply::json(200, R"({"id":"u1","name":"Ada","email":null,"identities":["google"],"x":[1]})"));
  // With no token this settles the account as signed out and produces the first of the four shell
  // events checked below.
  rt_->block_on(refresh_profile(account_));  // start-up without a token
  auto begun = begin_sign_in(account_, "zh-CN");
  ASSERT_TRUE(begun);
  const std::string url = opener_->opened().at(0);
  EXPECT_EQ(begun->sign_in->url, url);
  EXPECT_TRUE(url.starts_with(backend_.origin() + "/zh-cn/app/authorize?challenge=")) << url;
  EXPECT_NE(url.find("&device=Linux+PC&os="), std::string::npos) << url;
  // Compared after decoding, against the value of the machine the test runs on, so no particular
  // system version is assumed.
  EXPECT_EQ(form_decoded(query_value(url, "os")), describe_os());
  EXPECT_TRUE(url.ends_with("&v=0.1.9")) << url;
  const std::string state = query_value(url, "state");
  EXPECT_EQ(state.size(), 32u);
  EXPECT_EQ(query_value(url, "challenge").size(), 43u);
  // The code is derived from the state in the URL, so the page and the app can show the same one
  // without another exchange.
  EXPECT_EQ(begun->sign_in->confirmation_code, derive_confirmation_code(state));
  // An attempt lives 600,000 ms, which is ten minutes.
  EXPECT_EQ(begun->sign_in->expires_at_ms, static_cast<std::uint64_t>(clock_->unix_ms()) + 600'000);

  // The scheme is accepted in upper case, and the code is form-decoded: "c%2B1+x" must reach the
  // backend as "c+1 x".
  handle_deep_link(account_, "VELMORA://auth/callback?code=c%2B1+x&state=" + state);
  settle();
  auto exchange = backend_.next_request("POST", kTokenPath);
  ASSERT_TRUE(exchange);
  // The searched text, quotes and colon included, is 16 characters long, so the verifier starts
  // right after it. Comparing the whole body next also proves that it is exactly 64 characters
  // long.
  const std::string verifier = exchange->body.substr(exchange->body.find("\"codeVerifier\":\"") + 16, 64);
  EXPECT_EQ(exchange->body, R"({"code":"c+1 x","codeVerifier":")" + verifier + R"(","deviceId":"dev-1"})");
  EXPECT_EQ(exchange->headers.count("authorization"), 0u);
  // The browser was given the hash alone; the verifier it came from first appears in the exchange.
  // A code caught on its way back is of no use without it.
  EXPECT_EQ(query_value(url, "challenge"), base64url_sha256(verifier));
  EXPECT_EQ(backend_.next_request("GET", "/api/v1/me")->headers["authorization"], "Bearer t-secret-1");
  EXPECT_EQ(keyring_->peek(kTokenService, kTokenUser), "t-secret-1");
  EXPECT_EQ(shell_->focus_count(), 1);

  auto events = shell_->events();
  // One event per change: signed out, waiting with an attempt, waiting without one, signed in.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(events[0].starts_with(R"({"status":"signedOut","signedOutReason":null,"signIn":null)"));
  EXPECT_TRUE(events[1].starts_with(R"({"status":"waiting","signedOutReason":null,"signIn":{"confirmationCode")"));
  // The callback uses up the attempt before the exchange is answered, so the status is still
  // waiting while signIn is already null.
  EXPECT_EQ(events[2], R"({"status":"waiting","signedOutReason":null,"signIn":null,"signInError":null,"account":null,"refreshedAtMs":null})");
  // The profile is mapped, not passed through: "id" becomes userId, "identities" becomes
  // signInMethods, and the absent avatar is written as null.
  EXPECT_EQ(events[3], R"({"status":"signedIn","signedOutReason":null,"signIn":null,"signInError":null,)"
                       R"("account":{"userId":"u1","name":"Ada","email":null,"avatarUrl":null,"signInMethods":["google"]},)"
                       R"("refreshedAtMs":)" + std::to_string(clock_->unix_ms()) + "}");
  EXPECT_EQ(account_->signed_in_user_id(), "u1");

  // A restart finds the token in the keyring and is signed in again.
  auto restarted = make_account();
  // The new account object shares the keyring but no memory with the first one, so the token can
  // come from the keyring alone.
  spawn_account_startup(restarted);
  settle();
  EXPECT_EQ(restarted->state().status, AccountStatus::signedIn);
  EXPECT_EQ(restarted->token().token, "t-secret-1");
  // Refreshed every 300 s while the token is held.
  const std::size_t profiles = backend_.request_count("GET", "/api/v1/me");
  clock_->advance(300s);
  // Exactly one more request, although account_ still holds the token too: the periodic refresh
  // here belongs to the account that went through spawn_account_startup. The advance itself runs
  // the work that falls due.
  EXPECT_EQ(backend_.request_count("GET", "/api/v1/me"), profiles + 1);

  backend_.script("POST", "/api/v1/auth/app/logout", Reply::json(204, ""));
  AccountState out = rt_->block_on(sign_out_account(restarted));
  settle();
  // The time of the last refresh survives the sign-out, while the account data is cleared.
  EXPECT_EQ(json_of(out), R"({"status":"signedOut","signedOutReason":"userSignedOut","signIn":null,"signInError":null,"account":null,"refreshedAtMs":)" +
                              std::to_string(*out.refreshed_at_ms) + "}");
  // The backend is told with the very token being given up, so the request has to take it before
  // it is forgotten.
  EXPECT_EQ(backend_.next_request("POST", "/api/v1/auth/app/logout")->headers["authorization"], "Bearer t-secret-1");
  EXPECT_EQ(keyring_->entry_count(), 0u);
  EXPECT_FALSE(restarted->has_token());
  // Signed out: the periodic refresh sends nothing.
  const std::size_t before = backend_.request_count();
  clock_->advance(300s);
  EXPECT_EQ(backend_.request_count(), before);
  EXPECT_FALSE(log_.mentions("t-secret-1"));
  EXPECT_EQ(log_.count("sign-in"), 0u);
}

TEST_F(AccountTest, CallbacksThatDoNotMatchChangeNothing) {
  ASSERT_TRUE(begin_sign_in(account_, "en"));
  // The state is the correct one in five of the links below, so what refuses them is their form
  // or, in the last, the wrong state placed in front.
  const std::string state = state_of_last_url();
  const AccountState waiting = account_->state();
  const std::string links[] = {
      "not a url",
      "velmora://AUTH/callback?state=" + state + "&code=c",
      "velmora://auth/callback/?state=" + state + "&code=c",
      "https://auth/callback?state=" + state + "&code=c",
      "velmora://auth/callback?code=c",
      "velmora://auth/callback?state=wrong&state=" + state + "&code=c",
  };
  for (const auto& link : links) handle_deep_link(account_, link);
  settle();
  EXPECT_EQ(account_->state(), waiting);
  EXPECT_EQ(backend_.request_count("POST", kTokenPath), 0u);
  // The six links fail at three stages: one does not parse, three have another host, path or
  // scheme (unlike the scheme, the host is matched by case), and two reach the comparison of
  // states with the state missing or wrong. None of them uses up the attempt.
  EXPECT_EQ(log_.count("ignoring malformed deep link"), 1u);
  EXPECT_EQ(log_.count("ignoring deep link"), 3u);
  EXPECT_EQ(log_.count("sign-in callback does not match the pending attempt"), 2u);

  // Exactly at the expiry instant the attempt is refused, and the expiry
  // task ends it as expired.
  clock_->advance(600s);
  EXPECT_EQ(account_->state().status, AccountStatus::signedOut);
  EXPECT_EQ(account_->state().sign_in_error, SignInError::expired);
  // Even the right state is refused now, because the expired attempt is gone.
  handle_deep_link(account_, "velmora://auth/callback?state=" + state + "&code=c");
  EXPECT_EQ(log_.count("sign-in callback does not match the pending attempt"), 3u);
}

TEST_F(AccountTest, CallbackOutcomesWithoutAnExchange) {
  // An error outranks a code in the same link: this one carries both, yet counts as cancelled and
  // starts no exchange.
  begin_and_call_back("&error=access_denied&code=c");
  EXPECT_EQ(account_->state().sign_in_error, SignInError::cancelled);
  // A matching link with neither a code nor an error is blamed on the server.
  begin_and_call_back("");
  EXPECT_EQ(account_->state().sign_in_error, SignInError::server);
  EXPECT_EQ(account_->state().status, AccountStatus::signedOut);
  EXPECT_EQ(backend_.request_count("POST", kTokenPath), 0u);
  // A repeated delivery finds no attempt.
  const std::string state = begin_and_call_back("&error=");
  handle_deep_link(account_, "velmora://auth/callback?state=" + state + "&error=");
  EXPECT_EQ(log_.count("sign-in callback does not match the pending attempt"), 1u);
}

// Pins the waits between attempts: 700 ms after the first failure and 1,400 ms after the second,
// so the third attempt goes out 2,100 ms after the first. Each edge is checked one millisecond
// early and then on time.
TEST_F(AccountTest, ExchangeRetriesTransportFailuresOnTheClock) {
  backend_.script("POST", std::string(kTokenPath), Reply::dropped());
  backend_.script("POST", std::string(kTokenPath), Reply::dropped());
  backend_.script("POST", std::string(kTokenPath), Reply::json(200, R"({"token":"t-secret-2"})"));
  backend_.script("GET", "/api/v1/me", Reply::json(200, loopback::me_json("u", "n")));
  begin_and_call_back("&code=c");
  EXPECT_EQ(backend_.request_count("POST", kTokenPath), 1u);
  clock_->advance(699ms);
  EXPECT_EQ(backend_.request_count("POST", kTokenPath), 1u);
  clock_->advance(1ms);
  EXPECT_EQ(backend_.request_count("POST", kTokenPath), 2u);
  clock_->advance(1399ms);
  EXPECT_EQ(backend_.request_count("POST", kTokenPath), 2u);
  clock_->advance(1ms);
  EXPECT_EQ(account_->state().status, AccountStatus::signedIn);
  EXPECT_EQ(log_.count("sign-in exchange error="), 2u);
  EXPECT_EQ(log_.count("attempt=2"), 1u);
  EXPECT_FALSE(log_.mentions("t-secret-2"));
}

// A kept-alive connection that dies under the exchange is one failed
// attempt, warned about and tried again on the clock: the code never
// reaches the backend twice unseen.
TEST_F(AccountTest, ExchangeOnADyingKeptAliveConnectionIsOneAttempt) {
  backend_.script("GET", "/api/v1/me", Reply::json(200, loopback::me_json("u", "n")));
  account_->set_token("t-old");
  refresh();  // leaves a kept-alive connection to the backend
  backend_.script("POST", std::string(kTokenPath), Reply::dropped());
  backend_.script("POST", std::string(kTokenPath), Reply::json(200, R"({"token":"t-secret-2"})"));
  begin_and_call_back("&code=c");
  // An HTTP client that silently resends on a fresh connection would make this two.
  EXPECT_EQ(backend_.request_count("POST", kTokenPath), 1u);
  EXPECT_EQ(log_.count("sign-in exchange error="), 1u);
  clock_->advance(700ms);
  EXPECT_EQ(backend_.request_count("POST", kTokenPath), 2u);
  EXPECT_EQ(account_->token().token, "t-secret-2");
}

// Sorts failures by what the user can be told: a code no longer accepted is expired, a reply that
// makes no sense is the server's fault, and no reply at all is the network's. A token given twice
// in one object is refused rather than picked from.
TEST_F(AccountTest, ExchangeFailuresEndTheSignIn) {
  struct Case {
    std::vector<Reply> replies;
    SignInError outcome;
  };
  const Case cases[] = {
      {{Reply::error(400, "invalid_grant")}, SignInError::expired},
      {{Reply::json(400, "<html>")}, SignInError::server},
      {{Reply::json(200, "{}")}, SignInError::server},
      {{Reply::json(200, R"({"token":"a","token":"b"})")}, SignInError::server},
      {{Reply::dropped()}, SignInError::network},
  };
  for (const auto& c : cases) {
    for (const auto& reply : c.replies) backend_.script("POST", std::string(kTokenPath), reply);
    begin_and_call_back("&code=c");
    // The waits add up to 700 + 1,400 = 2,100 ms, so three seconds see the last attempt through.
    clock_->advance(3s);  // past the retries
    EXPECT_EQ(account_->state().status, AccountStatus::signedOut);
    EXPECT_EQ(account_->state().sign_in_error, c.outcome);
    EXPECT_FALSE(account_->has_token());
  }
  EXPECT_EQ(log_.count("sign-in exchange rejected status=400 code=\"invalid_grant\""), 1u);
  EXPECT_EQ(log_.count("sign-in exchange rejected status=400 code=\"\""), 1u);
  // Only the dropped connection gets as far as a third attempt; an answer from the backend,
  // however bad, is final.
  EXPECT_EQ(log_.count("attempt=3"), 1u);

  auto offline = make_account(false);
  ASSERT_TRUE(begin_sign_in(offline, "en"));
  handle_deep_link(offline, "velmora://auth/callback?state=" + state_of_last_url() + "&code=c");
  // No clock advance is needed here: this failure does not wait out the retry delays.
  settle();
  EXPECT_EQ(offline->state().sign_in_error, SignInError::network);
}

TEST_F(AccountTest, UnavailableKeyringStillSignsInForThisRun) {
  keyring_->fail_with(platform::KeyringError{platform::KeyringErrorKind::unavailable, "the keyring is locked"});
  // The token is held in memory when it cannot be stored, so the failure costs the user a new
  // sign-in after a restart and nothing sooner.
  sign_in_fully();
  EXPECT_TRUE(account_->has_token());
  EXPECT_EQ(log_.count("keychain unavailable error=\"the keyring is locked\""), 1u);
  EXPECT_EQ(log_.count("could not save the sign-in token"), 1u);
  auto restarted = make_account();
  spawn_account_startup(restarted);
  settle();
  EXPECT_EQ(restarted->state().status, AccountStatus::signedOut);
  // Once for the failed store and once for the restarted account's failed read.
  EXPECT_EQ(log_.count("keychain unavailable"), 2u);
}

TEST_F(AccountTest, KeyringJobsRunInTheOrderIssued) {
  // A sign-out's deletion queued just before the next sign-in's store must
  // not remove the new token.
  for (int round = 0; round < 20; ++round) {
    const std::string token = "t-" + std::to_string(round);
    // The deletion is queued without waiting, so it can still be outstanding when the store is
    // issued. A different token in each of the twenty rounds keeps a leftover value from passing
    // for the new one.
    account_->forget_token();
    EXPECT_TRUE(rt_->block_on(account_->store_token_in_keyring(token)));
    // Lets a deletion that ran late do its damage before the keyring is looked at.
    settle();
    EXPECT_EQ(keyring_->peek(kTokenService, kTokenUser), token);
  }
}

TEST_F(AccountTest, SignInCommandsReopenCancelAndExpire) {
  auto first = sign_in(account_, "en");
  ASSERT_TRUE(first);
  const std::size_t events = shell_->events().size();
  // The language asked for is ignored while an attempt waits: the page already opened is opened
  // again, with no event sent.
  auto again = sign_in(account_, "ja");  // waiting: the same page again, no new attempt
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sign_in, first->sign_in);
  EXPECT_EQ(opener_->opened().size(), 2u);
  EXPECT_EQ(opener_->opened()[0], opener_->opened()[1]);
  EXPECT_EQ(shell_->events().size(), events);

  AccountState cancelled = cancel_sign_in(*account_);
  EXPECT_EQ(json_of(cancelled), R"({"status":"signedOut","signedOutReason":null,"signIn":null,"signInError":null,"account":null,"refreshedAtMs":null})");
  // The first attempt began at 0 s and its timer fires at 600 s; the second begins at 300 s and
  // lives until 900 s. A timer must therefore check that the attempt it ends is its own.
  clock_->advance(300s);
  ASSERT_TRUE(sign_in(account_, "en"));
  clock_->advance(300s);  // the first attempt's timer finds another attempt
  EXPECT_EQ(account_->state().status, AccountStatus::waiting);
  clock_->advance(300s);
  EXPECT_EQ(account_->state().sign_in_error, SignInError::expired);

  opener_->fail_with("no browser");
  // A browser that does not open is logged but does not fail the sign-in, since the returned state
  // carries the URL as well.
  ASSERT_TRUE(sign_in(account_, "en"));
  EXPECT_EQ(log_.count("open browser error=\"no browser\""), 1u);

  // The origin is checked before anything changes: the call returns an error and the status stays
  // at loading. No HTTP client is needed to get that far.
  auto broken = Account::create(*rt_, AccountConfig{"not an origin", "", nullptr, keyring_, opener_, shell_});
  auto refused = sign_in(broken, "en");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("site url: ")) << refused.error();
  EXPECT_EQ(broken->state().status, AccountStatus::loading);
}

TEST_F(AccountTest, SitePagesOpenUnderTheLanguagePrefix) {
  open_site_page(*account_, AccountPage::meetings, "zh-CN");
  open_site_page(*account_, AccountPage::terms, "en");
  EXPECT_EQ(opener_->opened(), (std::vector<std::string>{backend_.origin() + "/zh-cn/account/meetings",
                                                         backend_.origin() + "/legal/terms"}));
}

TEST_F(AccountTest, SignOutTellsTheBackendAndLogsWhatItRefused) {
  struct Case {
    Reply logout;
    std::string_view warning;  // empty: none
  };
  // A 401 means the backend no longer knows the token, which is what a sign-out wants, so it gives
  // no warning. The other two failures are logged, and the local sign-out goes through in each
  // case.
  const Case cases[] = {
      {Reply::json(200, "{}"), ""},
      {Reply::error(401, "expired"), ""},
      {Reply::error(500, "oops"), "server sign-out refused; signing out locally status=500 code=\"oops\""},
      {Reply::dropped(), "server sign-out failed; signing out locally error="},
  };
  for (const auto& c : cases) {
    backend_.script("POST", "/api/v1/auth/app/logout", c.logout);
    sign_in_fully();
    // Counted anew in each round because the log keeps the warnings of earlier ones.
    const std::size_t warnings = log_.count("server sign-out");
    AccountState out = rt_->block_on(sign_out_account(account_));
    EXPECT_EQ(out.status, AccountStatus::signedOut);
    EXPECT_EQ(out.signed_out_reason, SignedOutReason::userSignedOut);
    EXPECT_EQ(log_.count("server sign-out"), warnings + (c.warning.empty() ? 0 : 1));
    if (!c.warning.empty()) {
      EXPECT_EQ(log_.count(c.warning), 1u);
    }
  }
  // Signed out already: no request, no warning.
  const std::size_t requests = backend_.request_count();
  rt_->block_on(sign_out_account(account_));
  EXPECT_EQ(backend_.request_count(), requests);
  EXPECT_FALSE(log_.mentions("t-secret-1"));
}

TEST_F(AccountTest, SigningOutEndsThePendingSignIn) {
  ASSERT_TRUE(begin_sign_in(account_, "en"));
  const std::string state = state_of_last_url();
  rt_->block_on(sign_out_account(account_));
  handle_deep_link(account_, "velmora://auth/callback?state=" + state + "&code=c");
  settle();
  EXPECT_EQ(log_.count("sign-in callback does not match the pending attempt"), 1u);
  EXPECT_EQ(backend_.request_count("POST", kTokenPath), 0u);
  // A callback that matches brings the window to the front; this refused one must not.
  EXPECT_EQ(shell_->focus_count(), 0);
  // Nor does the ended attempt expire later into the signed-out view.
  clock_->advance(600s);
  EXPECT_EQ(json_of(account_->state()), R"({"status":"signedOut","signedOutReason":"userSignedOut","signIn":null,)"
                                        R"("signInError":null,"account":null,"refreshedAtMs":null})");
}

TEST_F(AccountTest, AnUnreachableAccountServiceIsSaidWhileWaiting) {
  // Nothing listens on port 1: the browser would find no sign-in page either.
  auto account = Account::create(*rt_, AccountConfig{"http://127.0.0.1:1", "dev-1", http_, keyring_, opener_, shell_});
  auto begun = begin_sign_in(account, "en");
  ASSERT_TRUE(begun);
  // The attempt is returned before the service has been probed; the result arrives later as an
  // error on a state that is still waiting, so the user may yet finish in the browser.
  EXPECT_EQ(begun->sign_in_error, std::nullopt);
  settle();
  EXPECT_EQ(account->state().status, AccountStatus::waiting);
  EXPECT_EQ(account->state().sign_in_error, SignInError::network);
  EXPECT_EQ(log_.count("account service unreachable"), 1u);
  // A service that answers, whatever it answers, is reachable.
  ASSERT_TRUE(begin_sign_in(account_, "en"));
  settle();
  EXPECT_EQ(account_->state().sign_in_error, std::nullopt);
}

TEST(DeviceId, DigestOfTheNormalisedMachineId) {
  platform::FixedMachineIdSource plain("0123456789abcdef0123456789abcdef");
  // Differs from the plain id in letter case and in the space around it, including U+3000, a space
  // outside ASCII. Both must give one id, or the same machine would count as two.
  platform::FixedMachineIdSource noisy(" 0123456789ABCDEF0123456789ABCDEF\n\u3000");
  const std::string id = device_id(plain);
  EXPECT_EQ(id.size(), 64u);
  EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  EXPECT_EQ(device_id(noisy), id);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The machine id is hashed behind a fixed prefix, so the raw id does not leave the function.
  // Changing the prefix would change every device's id.
  const std::string input = "quorvanes.mirrelo.x7:0123456789abcdef0123456789abcdef";
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // Checks the first two digest bytes as four lower-case hex digits, high half first: a byte 0xA7
  // reads "a7".
  EXPECT_EQ(id.substr(0, 4), (std::string{"0123456789abcdef"[digest[0] >> 4], "0123456789abcdef"[digest[0] & 15],
                                          "0123456789abcdef"[digest[1] >> 4], "0123456789abcdef"[digest[1] & 15]}));
  // Installed after the good ids were computed, so the two warnings counted below belong to the
  // blank and the missing id.
  testing::LogCapture log;
  platform::FixedMachineIdSource blank(" \t\n");
  platform::FixedMachineIdSource missing(std::nullopt);
  EXPECT_EQ(device_id(blank), "");
  EXPECT_EQ(device_id(missing), "");
  EXPECT_EQ(log.count("hardware id unavailable"), 2u);
}

}  // namespace
}  // namespace velm::account
