/*
 * Drives the account and summary commands through the dispatcher as JSON and checks the answers,
 * the events and the requests that reach a loopback backend. AccountCommands builds a real Account
 * on that backend with a fake keyring; SummaryCommands adds a signed-in user, a notifier for the
 * sync loop and meetings in the store. A reply has to be scripted before the command that needs
 * it, and answers with varying parts, such as the confirmation code, are compared by prefix.
 */
#include <gtest/gtest.h>

#include "account_server.h"
#include "harness.h"
#include "velm/velm-account/account.h"
#include "velm/velm-account/http.h"
#include "velm/velm-commands/account_shell.h"
#include "velm/velm-platform/keyring.h"
#include "velm/velm-account/summaries.h"
#include "velm/velm-account/sync.h"
#include "velm/velm-store/glossary.h"
#include "velm/velm-store/meetings.h"
#include "velm/velm-store/sync.h"

namespace velm::commands::testing {
namespace {

using account::loopback::AccountServer;
using account::loopback::Reply;

class AccountCommands : public Harness {
 protected:
  void SetUp() override {
    Harness::SetUp();
    // Needs runtime_ and app_, so it comes after Harness::SetUp; backend_ and keyring_ are members
    // and exist already.
    account_ = account::Account::create(
        *runtime_, account::AccountConfig{backend_.origin(), "dev-1", account::make_account_http_client(), keyring_,
                                          make_app_opener(app_), make_account_shell(app_)});
    app_->managed().manage(account_);
  }
  void TearDown() override {
    // The account was built on the harness's runtime and app, so the fixture lets go of it before
    // the harness is taken down.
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
  // One event for the start and one for the cancel; reading the account and the repeated sign_in
  // add none.
  EXPECT_EQ(account_events(), 2u);

  // A page may be given as a plain string or as an object with the page name as key and null as
  // value.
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
  // Without a token the answer is signedOut, although the backend is ready to answer for u1.
  EXPECT_TRUE(ok("refresh_account").starts_with(R"({"status":"signedOut")"));
  account_->set_token("t-secret-1");
  EXPECT_TRUE(ok("refresh_account").starts_with(R"({"status":"signedIn","signedOutReason":null,"signIn":null,"signInError":null,"account":{"userId":"u1")"));

  // No element, one too many, a missing field, a wrong type and null: each has to fail on the
  // arguments, before anything is signed out, which the token check after the loop confirms.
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
  // The unknown field extra is ignored. The expected prefix stops before the value of
  // refreshedAtMs, which is left open.
  std::string out = ok("sign_out", R"({"request":{"deleteLocalData":true,"extra":1}})");
  EXPECT_TRUE(out.starts_with(R"({"status":"signedOut","signedOutReason":"userSignedOut","signIn":null,"signInError":null,"account":null,"refreshedAtMs":)"))
      << out;
  EXPECT_FALSE(account_->has_token());
  // The logout request carries the token that is already gone locally by this line.
  EXPECT_EQ(backend_.next_request("POST", "/api/v1/auth/app/logout")->headers["authorization"], "Bearer t-secret-1");
  auto after = store::list_glossary_terms(*store_, {});
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

// A stop that holds its meeting (the store refuses its lines) still stops:
// the sign-out goes on and the user is signed out at the first try.
TEST_F(AccountCommands, SignOutGoesOnWhenTheStopHoldsTheMeeting) {
  backend_.script("POST", "/api/v1/auth/app/logout", Reply::json(200, "{}"));
  account_->set_token("t-secret-1");
  ok("start_session", start_args());
  advance(10s);
  sql("ALTER TABLE segments RENAME TO segments_away");  // every line write now fails
  advance(10s);
  const std::string out = ok("sign_out", R"({"request":{"deleteLocalData":false}})");
  EXPECT_TRUE(out.starts_with(R"({"status":"signedOut","signedOutReason":"userSignedOut")")) << out;
  EXPECT_FALSE(account_->has_token());
  // The session is over although its meeting is still held in the engine: the one does not wait
  // for the other.
  EXPECT_EQ(snapshot().status, engine::SessionStatus::idle);
  EXPECT_FALSE(engine_->held_meetings().empty());
  sql("ALTER TABLE segments_away RENAME TO segments");
}

TEST_F(AccountCommands, SignOutArrayFormAndNoAccount) {
  account_->update([](account::AccountState&) {});
  // An array gives the fields by position, so [false] is deleteLocalData. The first 110 characters
  // end inside the name refreshedAtMs: every field before it is compared, its value is not.
  EXPECT_EQ(ok("sign_out", R"({"request":[false]})").substr(0, 110), std::string(kSignedOutByUser).substr(0, 110));
  // A null account takes the place of the real one, and the command is rejected instead of
  // following the pointer.
  app_->managed().manage(std::shared_ptr<account::Account>());
  EXPECT_TRUE(rejected("get_account").find("account") != std::string::npos);
}

// The summary commands against the loopback backend, signed in as u1.
class SummaryCommands : public AccountCommands {
 protected:
  // The refresh is what makes u1 the signed-in user, the id that meeting owners are later compared
  // with. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    AccountCommands::SetUp();
    app_->managed().manage(sync_);
    backend_.script("GET", "/api/v1/me", Reply::json(200, account::loopback::me_json("u1", "Ada")));
    account_->set_token("t-secret-1");
    ASSERT_TRUE(ok("refresh_account").starts_with(R"({"status":"signedIn")"));
  }
  // An ended meeting of `owner` whose header the backend has.
  void add_meeting(const std::string& id, std::optional<std::string> owner = "u1", bool ended = true) {
    ASSERT_TRUE(store::insert_live_meeting(*store_, {id, "T", "Zoom", 0, {Language::zh, Language::en}, owner}));
    if (ended) {
      ASSERT_TRUE(store::end_meeting(*store_, id, 1000, 1, 1000));
      // Equal versions stand for a header the backend already has. A live meeting skips this step
      // and still counts as not uploaded.
      sql("UPDATE meetings SET header_synced_ver = header_ver WHERE id = '" + id + "'");
    }
  }
  std::string request(std::string_view id) { return "{\"id\":\"" + std::string(id) + "\"}"; }
  std::size_t meeting_updates() const {
    std::size_t n = 0;
    for (const auto& [name, payload] : app_->events()) n += name == "meeting:updated" ? 1 : 0;
    return n;
  }
  // Whether the sync loop was woken since the last call.
  bool woken() {
    bool any = false;
    while (signals_->try_recv()) any = true;
    return any;
  }

  std::shared_ptr<account::SyncNotifier> sync_ = std::make_shared<account::SyncNotifier>();
  // Initialised from sync_, so it must be declared after it. Holding the receiver, the test sees
  // the wakes meant for the sync loop.
  std::optional<runtime::Receiver<account::SyncNotifier::Wake>> signals_ = sync_->take_receiver();
};

// The view of a request the backend has accepted: uploading is false, unlike for those that wait
// for the sync loop.
constexpr std::string_view kPendingView =
    R"({"state":"pending","error":null,"synced":true,"offline":false,"otherAccount":false,"uploading":false})";

TEST_F(SummaryCommands, RequestRefusalsAndFailures) {
  add_meeting("m1");
  add_meeting("local", std::nullopt);
  add_meeting("theirs", "u2");
  const std::string path = account::summary_path("m1");
  // No reply means that the refusal comes from the stored meeting: unknown, without an owner, or
  // owned by u2. Among the others the HTTP status outranks the error text: no_transcript under 429
  // is still summary.rate_limited, and only under 422 summary.no_transcript.
  const struct {
    std::string_view id;
    std::optional<Reply> reply;
    std::string_view code;
  } cases[] = {
      {"nobody", std::nullopt, "not_found"},
      {"local", std::nullopt, "summary.not_synced"},
      {"theirs", std::nullopt, "summary.other_account"},
      {"m1", Reply::error(401, "session_replaced"), "account.signed_out"},
      {"m1", Reply::dropped(), "summary.offline"},
      {"m1", Reply::error(429, "no_transcript"), "summary.rate_limited"},
      {"m1", Reply::error(422, "no_transcript"), "summary.no_transcript"},
      {"m1", Reply::error(500, "boom"), "summary.unavailable"},
      {"m1", Reply::json(200, R"({"summary":null})"), "summary.unavailable"},
  };
  for (const auto& c : cases) {
    if (c.reply) backend_.script("POST", path, *c.reply);
    const std::string answer = rejected("request_meeting_summary", request(c.id));
    EXPECT_TRUE(answer.starts_with(R"({"code":")" + std::string(c.code) + "\"")) << c.id << ": " << answer;
  }
  // A 401 without session_replaced gives the same code; the difference shows in replaced: false.
  backend_.script("POST", path, Reply::error(401, ""));
  EXPECT_EQ(rejected("request_meeting_summary", request("m1")),
            R"({"code":"account.signed_out","message":"summary request refused: SignedOut { replaced: false }"})");
  EXPECT_EQ(meeting_updates(), 0u);
  EXPECT_TRUE(account_->has_token());  // a summary command never signs out
}

TEST_F(SummaryCommands, RequestsTheBackendCannotTakeYetWaitForTheSyncLoop) {
  // Not ended, so the request is kept as pending and not sent: the request count for live further
  // down is 0.
  add_meeting("live", "u1", false);
  EXPECT_EQ(ok("request_meeting_summary", request("live")),
            R"({"state":"pending","error":null,"synced":true,"offline":false,"otherAccount":false,"uploading":true})");
  EXPECT_EQ(meeting_updates(), 1u);
  EXPECT_TRUE(woken());
  ok("request_meeting_summary", request("live"));
  EXPECT_EQ(meeting_updates(), 1u);  // unchanged: no event, but the loop is woken again
  EXPECT_TRUE(woken());

  add_meeting("m1");
  // The backend does not know a meeting that is marked as uploaded. The mark is withdrawn and the
  // request waits, as it also does for the 409 on m2.
  backend_.script("POST", account::summary_path("m1"), Reply::error(404, "meeting_not_found"));
  EXPECT_EQ(ok("request_meeting_summary", request("m1")),
            R"({"state":"pending","error":null,"synced":true,"offline":false,"otherAccount":false,"uploading":true})");
  auto marks = store::meeting_fully_synced(*store_, "m1");
  EXPECT_FALSE(marks.value());  // uploaded again by the loop
  add_meeting("m2");
  backend_.script("POST", account::summary_path("m2"), Reply::error(409, "meeting_not_ended"));
  EXPECT_TRUE(ok("request_meeting_summary", request("m2")).starts_with(R"({"state":"pending")"));
  EXPECT_FALSE(store::meeting_fully_synced(*store_, "m2").value());
  EXPECT_EQ(backend_.request_count("POST", account::summary_path("live")), 0u);

  add_meeting("m3");
  backend_.script("POST", account::summary_path("m3"), Reply::json(200, R"({"state":"pending"})"));
  EXPECT_EQ(ok("request_meeting_summary", request("m3")), kPendingView);
  EXPECT_EQ(backend_.next_request("POST", account::summary_path("m3"))->body, "{}");
}

TEST_F(SummaryCommands, RefreshAnswersTheLastKnownViewWhateverTheBackendSays) {
  add_meeting("m1");
  sql("UPDATE meetings SET summary_state = 'pending' WHERE id = 'm1'");
  const std::string path = account::summary_path("m1");
  // The running state is answered but not stored: after the dropped connection the view is back at
  // pending, with offline set. A 404 gives the stored view too, without offline.
  backend_.script("GET", path, Reply::json(200, R"({"state":"running"})"));
  EXPECT_EQ(ok("refresh_meeting_summary", request("m1")),
            R"({"state":"running","error":null,"synced":true,"offline":false,"otherAccount":false,"uploading":false})");
  backend_.script("GET", path, Reply::dropped());
  EXPECT_EQ(ok("refresh_meeting_summary", request("m1")),
            R"({"state":"pending","error":null,"synced":true,"offline":true,"otherAccount":false,"uploading":false})");
  backend_.script("GET", path, Reply::error(404, ""));
  EXPECT_EQ(ok("refresh_meeting_summary", request("m1")), kPendingView);
  backend_.script("GET", path, Reply::json(200, R"({"state":"ready","summary":{"tldr":["done"]}})"));
  EXPECT_TRUE(ok("refresh_meeting_summary", request("m1")).starts_with(R"({"state":"ready")"));
  // Four refreshes made one event, and none of them wakes the sync loop.
  EXPECT_EQ(meeting_updates(), 1u);
  EXPECT_FALSE(woken());

  account_->forget_token();
  // Without a token the stored view is answered as offline and nothing is sent; the count is taken
  // first to show that.
  const std::size_t sent = backend_.request_count("GET", path);
  EXPECT_TRUE(ok("refresh_meeting_summary", request("m1")).find(R"("offline":true)") != std::string::npos);
  EXPECT_EQ(backend_.request_count("GET", path), sent);
  // An unknown meeting is the exception: there is no stored view to answer with.
  EXPECT_TRUE(rejected("refresh_meeting_summary", request("nobody")).starts_with(R"({"code":"not_found")"));
}

}  // namespace
}  // namespace velm::commands::testing
