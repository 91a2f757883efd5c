#include <gtest/gtest.h>

#include "account_server.h"
#include "harness.h"
#include "velm/velm-account/account.h"
#include "velm/velm-account/http.h"
#include "velm/velm-commands/account_shell.h"
#include "velm/velm-platform/keyring.h"
#include "velm/velm-store/glossary.h"

namespace velm::commands::testing {
namespace {

using account::loopback::AccountServer;
using account::loopback::Reply;

class AccountCommands : public Harness {
 protected:
  void SetUp() override {
    Harness::SetUp();
    account_ = account::Account::create(
        *runtime_, account::AccountConfig{backend_.origin(), "dev-1", account::make_account_http_client(), keyring_,
                                          make_app_opener(app_), make_account_shell(app_)});
    app_->managed().manage(account_);
  }
  void TearDown() override {
    account_.reset();
    Harness::TearDown();
  }
  std::size_t account_events() const {
    std::size_t n = 0;
    for (const auto& [name, payload] : app_->events()) n += name == "account:changed" ? 1 : 0;
    return n;
  }

  AccountServer backend_;
  std::shared_ptr<platform::FakeKeyring> keyring_ = std::make_shared<platform::FakeKeyring>();
  std::shared_ptr<account::Account> account_;
};

constexpr std::string_view kSignedOutByUser =
    R"({"status":"signedOut","signedOutReason":"userSignedOut","signIn":null,"signInError":null,"account":null,"refreshedAtMs":null})";

TEST_F(AccountCommands, SignInCancelAndSitePagesThroughTheDispatcher) {
  EXPECT_EQ(ok("get_account"),
            R"({"status":"loading","signedOutReason":null,"signIn":null,"signInError":null,"account":null,"refreshedAtMs":null})");
  const std::string waiting = ok("sign_in");
  EXPECT_TRUE(waiting.starts_with(R"({"status":"waiting","signedOutReason":null,"signIn":{"confirmationCode":")"));
  ASSERT_EQ(app_->opened().size(), 1u);
  // The default UI language is zh-CN.
  EXPECT_TRUE(app_->opened()[0].starts_with(backend_.origin() + "/zh-cn/app/authorize?challenge="));
  EXPECT_EQ(ok("sign_in"), waiting);
  EXPECT_EQ(ok("cancel_sign_in"),
            R"({"status":"signedOut","signedOutReason":null,"signIn":null,"signInError":null,"account":null,"refreshedAtMs":null})");
  EXPECT_EQ(account_events(), 2u);

  EXPECT_EQ(ok("open_account_page", R"({"page":"meetings"})"), "null");
  EXPECT_EQ(ok("open_account_page", R"({"page":{"terms":null}})"), "null");
  EXPECT_EQ(app_->opened().back(), backend_.origin() + "/zh-cn/legal/terms");
  EXPECT_EQ(app_->opened()[app_->opened().size() - 2], backend_.origin() + "/zh-cn/account/meetings");
  EXPECT_EQ(rejected("open_account_page", R"({"page":"settings"})"),
            "\"invalid args `page` for command `open_account_page`: unknown variant `settings`, expected one of "
            "`overview`, `meetings`, `terms`, `privacy`\"");
}

TEST_F(AccountCommands, RefreshAndSignOutWithTheLocalData) {
  backend_.script("GET", "/api/v1/me", Reply::json(200, account::loopback::me_json("u1", "Ada")));
  backend_.script("POST", "/api/v1/auth/app/logout", Reply::json(200, "{}"));
  EXPECT_TRUE(ok("refresh_account").starts_with(R"({"status":"signedOut")"));
  account_->set_token("t-secret-1");
  EXPECT_TRUE(ok("refresh_account").starts_with(R"({"status":"signedIn","signedOutReason":null,"signIn":null,"signInError":null,"account":{"userId":"u1")"));

  for (std::string_view refused : {R"({"request":[]})", R"({"request":[true,false]})", R"({"request":{}})",
                                   R"({"request":{"deleteLocalData":"yes"}})", R"({"request":null})"}) {
    EXPECT_TRUE(rejected("sign_out", refused).starts_with("\"invalid args `request` for command `sign_out`: "))
        << refused;
  }
  EXPECT_TRUE(account_->has_token());

  sql("INSERT INTO glossary (id, source, target, mode, scope, source_lang, target_lang, created_at) "
      "VALUES ('g1', 'a', 'b', 'translate', 'personal', 'en', 'zh', 0)");
  auto before = store::list_glossary_terms(*store_, {});
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 1u);
  std::string out = ok("sign_out", R"({"request":{"deleteLocalData":true,"extra":1}})");
  EXPECT_TRUE(out.starts_with(R"({"status":"signedOut","signedOutReason":"userSignedOut","signIn":null,"signInError":null,"account":null,"refreshedAtMs":)"))
      << out;
  EXPECT_FALSE(account_->has_token());
  EXPECT_EQ(backend_.next_request("POST", "/api/v1/auth/app/logout")->headers["authorization"], "Bearer t-secret-1");
  auto after = store::list_glossary_terms(*store_, {});
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

TEST_F(AccountCommands, SignOutArrayFormAndNoAccount) {
  account_->update([](account::AccountState&) {});
  EXPECT_EQ(ok("sign_out", R"({"request":[false]})").substr(0, 110), std::string(kSignedOutByUser).substr(0, 110));
  app_->managed().manage(std::shared_ptr<account::Account>());
  EXPECT_TRUE(rejected("get_account").find("account") != std::string::npos);
}

}  // namespace
}  // namespace velm::commands::testing
