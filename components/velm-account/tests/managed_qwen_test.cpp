// The managed Qwen stream end to end: the provider factory builds Qwen from
// the account's credential source, the stream's URL and token come from the
// loopback account backend, and the Qwen side is the loopback WebSocket
// server over TLS, trusted only through the program's shared roots.
#include <gtest/gtest.h>

#include <future>

#include "test_support.h"
#include "velm/velm-account/credentials.h"
#include "velm/velm-net/trust.h"
#include "velm/velm-providers/factory.h"
#include "ws_server.h"

namespace velm::account {
namespace {

using namespace std::chrono_literals;
using providers::ProviderError;
using providers::ProviderSession;
using qwen_loopback = providers::loopback::Server;
using testing::AccountTest;
using testing::Reply;

constexpr std::string_view kCredentialPath = "/api/v1/app/realtime/credentials";
constexpr const char* kModel = "qwen3.8-livetranslate-flash-realtime";

// One TLS server for the whole process, its root trusted once: test
// roots made apart share their subject, so a second one trusted in the same
// process would shadow the first.
qwen_loopback& trusted_tls_server() {
  static qwen_loopback server(qwen_loopback::Tls::on);
  static const bool trusted = net::add_trusted_root_pem(server.ca_pem()).has_value();
  EXPECT_TRUE(trusted);
  return server;
}

class ManagedQwen : public AccountTest {
 protected:

  void script_credential(std::string_view token) {
    const std::string body = R"({"url":")" + qwen_.url("/api-ws/v1/realtime?model=" + std::string(kModel)) +
                             R"(","token":")" + std::string(token) + R"(","expiresAtUnixMs":)" +
                             std::to_string(clock_->unix_ms() + 600'000) + "}";
    backend_.script("POST", std::string(kCredentialPath), Reply::json(200, body));
  }

  std::future<std::expected<ProviderSession, ProviderError>> connect(providers::Provider& provider) {
    providers::SessionRequest request;
    request.side = StreamSide::them;
    request.target = Language::de;
    auto promise = std::make_shared<std::promise<std::expected<ProviderSession, ProviderError>>>();
    auto result = promise->get_future();
    rt_->spawn([](providers::Provider& p, providers::SessionRequest r, auto out) -> runtime::Async<void> {
      out->set_value(co_await p.connect(r));
    }(provider, std::move(request), promise));
    return result;
  }

  // Lets the program run until the connect has answered; the limit only
  // bounds a hang (the loopback server answers on its own thread).
  template <class T>
  T wait(std::future<T>& future) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (future.wait_for(1ms) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("the connect did not answer");
      settle();
    }
    return future.get();
  }

  qwen_loopback& qwen_ = trusted_tls_server();
};

TEST_F(ManagedQwen, TheFactoryBuildsQwenFromTheAccountAndAnUnauthorisedConnectAsksAgain) {
  sign_in_fully();
  auto managed = std::make_shared<ManagedQwenCredentials>(account_, kModel);
  auto credentials = DesktopCredentialSource().credentials(ProviderKind::qwen);
  ASSERT_TRUE(credentials);
  auto built = providers::build_provider(ProviderKind::qwen, *credentials, providers::NetConfig{{}, {}, managed});
  ASSERT_TRUE(built) << built.error().display();
  auto provider = *built;

  // The stream service refuses the first credential: the account is asked
  // for a new one on the next connect, although the first has not expired.
  script_credential("stream-1");
  qwen_.reject_next(401, "bad token");
  auto refused_connect = connect(*provider);
  auto refused = wait(refused_connect);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, providers::ProviderErrorKind::Auth);
  ASSERT_TRUE(qwen_.last_rejected());
  EXPECT_EQ(qwen_.last_rejected()->headers.at("authorization"), "Bearer stream-1");

  script_credential("stream-2");
  auto opening = connect(*provider);
  auto peer = qwen_.accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->request().target, "/api-ws/v1/realtime?model=" + std::string(kModel));
  EXPECT_EQ(peer->request().headers.at("authorization"), "Bearer stream-2");
  peer->send_text(R"({"type":"session.created","session":{}})");
  ASSERT_TRUE(peer->next_text());
  peer->send_text(R"({"type":"session.updated","session":{"id":"s1"}})");
  auto opened = wait(opening);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(backend_.request_count("POST", kCredentialPath), 2u);

  // Within the credential's lifetime a further stream asks nobody.
  EXPECT_EQ(managed->managed_stream(ProviderKind::qwen)->token, "stream-2");
  EXPECT_EQ(backend_.request_count("POST", kCredentialPath), 2u);
  auto request = backend_.next_request("POST", kCredentialPath);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->headers["authorization"], "Bearer t-secret-1");
}

// A failure to obtain the stream keeps its kind: the engine retries the
// transient ones and gives up on the service only for the others.
TEST_F(ManagedQwen, AFailedCredentialRequestKeepsItsKind) {
  sign_in_fully();
  auto managed = std::make_shared<ManagedQwenCredentials>(account_, kModel);
  auto built = providers::build_provider(ProviderKind::qwen, *DesktopCredentialSource().credentials(ProviderKind::qwen),
                                         providers::NetConfig{{}, {}, managed});
  ASSERT_TRUE(built) << built.error().display();
  using K = providers::ProviderErrorKind;
  const struct {
    Reply reply;
    K kind;
  } cases[] = {
      {Reply::dropped(), K::Network},
      {Reply::error(503, "unavailable"), K::Network},
      {Reply::error(429, "busy"), K::RateLimited},
      {Reply::error(403, "no_plan"), K::Auth},
      {Reply::json(200, R"({"url":"wss://x","token":"t"})"), K::Protocol},
      {Reply::error(401, "revoked"), K::Auth},
  };
  for (const auto& c : cases) {
    backend_.script("POST", std::string(kCredentialPath), c.reply);
    auto pending = connect(**built);
    auto refused = wait(pending);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, c.kind) << refused.error().display();
  }
  // Only the refused token ended the sign-in.
  settle();
  EXPECT_EQ(account_->state().status, AccountStatus::signedOut);
}

TEST_F(ManagedQwen, TheAccountClientTrustsTheSharedRootsOnly) {
  auto get = [this](const qwen_loopback& server) {
    net::HttpRequest request;
    request.url = "https://localhost:" + std::to_string(server.port()) + "/";
    return http_->send(request);
  };
  qwen_loopback untrusted_server(qwen_loopback::Tls::on);
  auto untrusted = get(untrusted_server);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().description.find("SSL"), std::string::npos) << untrusted.error().description;

  qwen_.reject_next(418, "teapot");
  auto trusted = get(qwen_);
  ASSERT_TRUE(trusted) << trusted.error().description;
  EXPECT_EQ(trusted->status, 418);
}

}  // namespace
}  // namespace velm::account
