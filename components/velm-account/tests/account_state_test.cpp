/*
 * Pins the exact JSON text written for an account state and checks what ending a sign-in does to
 * the shared state. The serialisation test needs no fixture: it fills plain state values and
 * compares whole strings, so key order and explicit nulls count. The other test goes through the
 * fixture's account, whose shell records events and presence changes and can be told to refuse
 * events.
 */
#include <gtest/gtest.h>

#include "test_support.h"
#include "velm/velm-account/account_state.h"

namespace velm::account {
namespace {

TEST(AccountStateJson, WritesEveryFieldInOrderWithNulls) {
  EXPECT_EQ(account_state_json({}),
            R"({"status":"loading","signedOutReason":null,"signIn":null,"signInError":null,"account":null,"refreshedAtMs":null})");

  AccountState signed_in;
  signed_in.status = AccountStatus::signedIn;
  // The quotes in the name must come out escaped, and the empty method list must be written as []
  // while the absent email and avatar are null.
  signed_in.account = AccountInfo{"u1", "Ada \"L\"", std::nullopt, std::nullopt, {}};
  signed_in.refreshed_at_ms = 1700000000000;
  EXPECT_EQ(account_state_json(signed_in),
            R"({"status":"signedIn","signedOutReason":null,"signIn":null,"signInError":null,)"
            R"("account":{"userId":"u1","name":"Ada \"L\"","email":null,"avatarUrl":null,"signInMethods":[]},)"
            R"("refreshedAtMs":1700000000000})");

  AccountState waiting;
  waiting.status = AccountStatus::waiting;
  waiting.signed_out_reason = SignedOutReason::replaced;
  waiting.sign_in = SignInProgress{"Q9W-1DF", "https://a.test/app/authorize?x=1", 42};
  waiting.sign_in_error = SignInError::network;
  waiting.account = AccountInfo{"u", "n", "e@x", "https://a/p.png", {"google", "email"}};
  EXPECT_EQ(account_state_json(waiting),
            R"({"status":"waiting","signedOutReason":"replaced","signIn":{"confirmationCode":"Q9W-1DF",)"
            R"("url":"https://a.test/app/authorize?x=1","expiresAtMs":42},"signInError":"network",)"
            R"("account":{"userId":"u","name":"n","email":"e@x","avatarUrl":"https://a/p.png",)"
            R"("signInMethods":["google","email"]},"refreshedAtMs":null})");
}

using testing::AccountTest;

TEST_F(AccountTest, EndSignInKeepsProfileAndAnUnsentEventStillChangesTheView) {
  account_->update([](AccountState& s) {
    s.status = AccountStatus::signedIn;
    s.account = AccountInfo{"u1", "Ada", std::nullopt, std::nullopt, {}};
    s.refreshed_at_ms = 5;
  });
  EXPECT_EQ(shell_->presence_changes(), 1);
  // From here the shell refuses events. The state must change all the same, so the failed emit
  // shows up as one log line, and the recorded events stay at the one from the update above.
  shell_->refuse_emits(true);
  AccountState after = end_sign_in(*account_, SignInError::server);
  EXPECT_EQ(after.status, AccountStatus::signedOut);
  EXPECT_EQ(after.sign_in_error, SignInError::server);
  ASSERT_TRUE(after.account);
  EXPECT_EQ(after.refreshed_at_ms, 5u);
  EXPECT_EQ(account_->state(), after);
  EXPECT_EQ(log_.count("emit account state"), 1u);
  EXPECT_EQ(shell_->events().size(), 1u);
}

}  // namespace
}  // namespace velm::account
