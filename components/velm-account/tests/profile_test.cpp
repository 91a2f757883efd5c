/*
 * Checks how a profile refresh turns the backend's reply into account state, and what happens to
 * the token in memory and in the keyring. Without a token the refresh settles the state locally;
 * with one it asks /api/v1/me, and only a 401 signs the account out. The last tests hold a reply
 * back on the server while the token is replaced or forgotten, since a late answer must not act on
 * a newer sign-in state.
 */
#include <gtest/gtest.h>

#include "test_support.h"

namespace velm::account {
namespace {

using namespace std::chrono_literals;
using testing::AccountTest;
using testing::Reply;

AccountState with_status(AccountStatus status) {
  AccountState s;
  s.status = status;
  return s;
}

TEST_F(AccountTest, RefreshWithoutTokenMakesNoRequest) {
  // A fresh account is still loading; with no token there is nothing to wait for, so it becomes
  // signed out.
  EXPECT_EQ(refresh().status, AccountStatus::signedOut);
  account_->update([](AccountState& s) {
    s.status = AccountStatus::waiting;
    s.account = AccountInfo{"u", "n", std::nullopt, std::nullopt, {}};
  });
  // The refresh drops a profile that has no token behind it but leaves the waiting status, because
  // a sign-in in progress has no token yet either.
  AccountState kept = refresh();
  EXPECT_EQ(kept.status, AccountStatus::waiting);
  EXPECT_FALSE(kept.account);
  EXPECT_EQ(backend_.request_count(), 0u);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(AccountTest, RefreshOutcomes) {
  struct Case {
    AccountStatus before;
    Reply reply;
    AccountStatus after;
    std::optional<SignedOutReason> reason;
    bool token_kept;
  };
  // A failure other than 401 keeps the token and does not prove it bad, so loading moves on to
  // signedIn while the other states stay put. A 200 without a name, or with identities of the
  // wrong type, counts as such a failure. Any 401 signs out and clears the token; the reason is
  // replaced for session_replaced and revoked otherwise.
  const Case cases[] = {
      {AccountStatus::loading, Reply::json(500, "oops"), AccountStatus::signedIn, std::nullopt, true},
      {AccountStatus::signedOut, Reply::json(503, "{}"), AccountStatus::signedOut, std::nullopt, true},
      {AccountStatus::waiting, Reply::json(200, R"({"id":"u1"})"), AccountStatus::waiting, std::nullopt, true},
      {AccountStatus::signedIn, Reply::json(200, R"({"id":"u1","name":"n","identities":"google"})"),
       AccountStatus::signedIn, std::nullopt, true},
      {AccountStatus::signedIn, Reply::error(401, "session_replaced"), AccountStatus::signedOut,
       SignedOutReason::replaced, false},
      {AccountStatus::loading, Reply::json(401, "not json"), AccountStatus::signedOut, SignedOutReason::revoked, false},
      {AccountStatus::waiting, Reply::json(200, R"({"id":"u1","name":"Ada"})"), AccountStatus::signedIn, std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    // The whole state is replaced, so a reason or profile left by the previous case cannot satisfy
    // this one.
    account_->update([&](AccountState& s) { s = with_status(c.before); });
    account_->set_token("t-secret-1");
    // The token is put back in both places because a refusal in an earlier case removes it from
    // both, and both are checked below.
    ASSERT_TRUE(rt_->block_on(account_->store_token_in_keyring("t-secret-1")));
    backend_.script("GET", "/api/v1/me", c.reply);
    AccountState after = refresh();
    settle();
    EXPECT_EQ(after.status, c.after) << testing::json_of(after);
    EXPECT_EQ(after.signed_out_reason, c.reason);
    EXPECT_EQ(account_->has_token(), c.token_kept);
    EXPECT_EQ(keyring_->peek(kTokenService, kTokenUser).has_value(), c.token_kept);
  }
  EXPECT_EQ(log_.count("account refresh failed e=\"Server { status: 500, code: \\\"\\\", retry_after: None }\""), 1u);
  // These are the two 200 replies that could not be decoded; the debug text is quoted once more by
  // the log, hence the doubled escapes.
  EXPECT_EQ(log_.count("account refresh failed e=\"Server { status: 200, code: \\\"decode: "), 2u);
  EXPECT_FALSE(log_.mentions("t-secret-1"));
}

TEST_F(AccountTest, SuccessFillsTheProfileAndAFailureKeepsIt) {
  // Only the id has content. The empty name and the avatar text that is no URL are taken as they
  // stand, since the refresh checks the form of the reply and not the quality of its values.
  backend_.script("GET", "/api/v1/me", Reply::json(200, R"({"id":"u1","name":"","avatarUrl":"not a url"})"));
  account_->set_token("t-secret-1");
  AccountState in = refresh();
  ASSERT_TRUE(in.account);
  EXPECT_EQ(*in.account, (AccountInfo{"u1", "", std::nullopt, "not a url", {}}));
  EXPECT_EQ(in.refreshed_at_ms, static_cast<std::uint64_t>(clock_->unix_ms()));
  EXPECT_EQ(shell_->presence_changes(), 1);
  // Moving the clock makes the check below meaningful: a failed refresh that wrongly stamped the
  // time would now show a different value.
  clock_->advance(10s);
  backend_.script("GET", "/api/v1/me", Reply::dropped());
  AccountState kept = refresh();
  EXPECT_EQ(kept.account, in.account);
  EXPECT_EQ(kept.refreshed_at_ms, in.refreshed_at_ms);
  EXPECT_EQ(log_.count("account refresh failed e=\"Network("), 1u);

  // With a token but no HTTP client, the account still goes from loading to signedIn, so a failed
  // TLS setup does not look like a sign-out.
  auto offline = make_account(false);
  offline->set_token("t-secret-1");
  EXPECT_EQ(rt_->block_on(refresh_profile(offline)).status, AccountStatus::signedIn);
  EXPECT_EQ(log_.count("no http client (tls setup failed)"), 1u);
}

// A reply that comes back after its token was replaced by a new sign-in
// must neither sign the new sign-in out nor forget its token.
TEST_F(AccountTest, LateRefusalOfAnOldTokenLeavesTheNewSignIn) {
  account_->set_token("t-old");
  backend_.script("GET", "/api/v1/me", std::move(Reply::error(401, "revoked")).held());
  // The account is passed as a parameter, which the coroutine keeps in its own frame. A capture
  // would live in the temporary lambda, which is gone after this statement while the coroutine
  // still runs.
  runtime::JoinHandle late = rt_->spawn([](std::shared_ptr<Account> a) -> runtime::Async<void> {
    co_await refresh_profile(a);
  }(account_));
  // Waiting until the request has arrived makes sure it was sent with the old token; replacing the
  // token earlier could let the late request carry the new one.
  ASSERT_TRUE(backend_.next_request("GET", "/api/v1/me"));

  backend_.script("GET", "/api/v1/me", Reply::json(200, R"({"id":"u2","name":"New"})"));
  account_->set_token("t-new");
  ASSERT_TRUE(rt_->block_on(account_->store_token_in_keyring("t-new")));
  EXPECT_EQ(refresh().status, AccountStatus::signedIn);

  // The 401 for t-old arrives only now, after the new sign-in is complete. State, token in memory
  // and keyring entry must all still belong to the second user.
  backend_.release_held();
  while (!late.is_finished()) settle();
  EXPECT_EQ(account_->state().status, AccountStatus::signedIn);
  EXPECT_EQ(account_->state().account->user_id, "u2");
  EXPECT_EQ(account_->token().token, "t-new");
  EXPECT_EQ(keyring_->peek(kTokenService, kTokenUser), "t-new");
}

// A profile that arrives after a sign-out must not show "signed in" with
// no token.
TEST_F(AccountTest, LateProfileAfterSignOutIsDropped) {
  account_->set_token("t-old");
  backend_.script("GET", "/api/v1/me", std::move(Reply::json(200, R"({"id":"u1","name":"Ada"})")).held());
  runtime::JoinHandle late = rt_->spawn([](std::shared_ptr<Account> a) -> runtime::Async<void> {
    co_await refresh_profile(a);
  }(account_));
  // As above, the request has to be on its way before the token is forgotten; otherwise the
  // refresh might find no token and send nothing.
  ASSERT_TRUE(backend_.next_request("GET", "/api/v1/me"));
  account_->forget_token();
  account_->update([](AccountState& s) { s.status = AccountStatus::signedOut; });
  backend_.release_held();
  while (!late.is_finished()) settle();
  EXPECT_EQ(account_->state().status, AccountStatus::signedOut);
  // The status alone would not be enough: the late profile must not be stored either.
  EXPECT_FALSE(account_->state().account);
}

}  // namespace
}  // namespace velm::account
