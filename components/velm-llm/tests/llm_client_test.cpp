// The chat client over the real libcurl transport against the loopback
// chat-completions server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "chat_server.h"
#include "chat_wire.h"
#include "velm/velm-llm/llm_client.h"
#include "velm/velm-runtime/runtime.h"

namespace velm::llm {
namespace {

using loopback::ChatServer;
using loopback::Reply;
using namespace std::chrono_literals;

// Runs a real client against a server local to each test. Replies must be queued before the call
// that uses them, since the server answers 500 when its queue is empty.
class LlmClientTest : public ::testing::Test {
 protected:
  // Takes the vendor's defaults, then replaces the URL and the model so that requests go to the
  // loopback server. The result of create is dereferenced directly, so `key` must not be blank.
  LlmClient client(std::string base_url, LlmVendor vendor = vendor::OpenAI{}, std::string key = "sk-test-1") {
    LlmConfig config = llm_endpoint_for(vendor, std::move(key), http_);
    config.base_url = std::move(base_url);
    config.model = "polish-model";
    return *LlmClient::create(std::move(config));
  }

  // Blocks the test thread until the coroutine has finished, which lets the tests read as plain
  // sequential code.
  std::expected<std::string, LlmError> polish(const LlmClient& c, PolishRequest request) {
    return runtime_.block_on(c.polish(std::move(request)));
  }

  static PolishRequest request(std::string source = "Bonjour à tous", std::string draft = "hello all") {
    PolishRequest r;
    r.source = std::move(source);
    r.draft = std::move(draft);
    r.target_lang = Language::en;
    return r;
  }

  runtime::Runtime runtime_;
  std::shared_ptr<net::HttpClient> http_ = net::make_curl_http_client();
  ChatServer server_;  // declared last: gone before the runtime waits for its blocking jobs
};

TEST_F(LlmClientTest, SendsOnePostWithBearerKeyAndExactBody) {
  server_.push_reply(Reply::answer("  \"Hello, everyone.\" "));
  // The trailing slash is deliberate input: the target checked below must still hold a single
  // slash before "chat".
  LlmClient c = client(server_.base_url("/v1/"), vendor::DashScope{DashScopeRegion::international});
  auto got = polish(c, request());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, "Hello, everyone.");

  auto received = server_.next_request();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->method, "POST");
  EXPECT_EQ(received->target, "/v1/chat/completions");
  EXPECT_EQ(received->headers["authorization"], "Bearer sk-test-1");
  EXPECT_EQ(received->headers["content-type"], "application/json");
  // Compares with the same builder functions the client uses, so this shows that the body arrives
  // unchanged; its exact wording is pinned by the ChatWire tests.
  EXPECT_EQ(received->body, chat_request_body(c.config(), polish_messages(request())));
  EXPECT_EQ(received->body.find("reasoning_effort"), std::string::npos);
}

TEST_F(LlmClientTest, NothingToPolishOrNothingUsableKeepsTheDraft) {
  LlmClient c = client(server_.base_url());
  auto blank = polish(c, request(" \t ", "draft text"));
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, "draft text");
  // A count of zero proves that a blank source is answered from the draft without any request.
  EXPECT_EQ(server_.request_count(), 0u);

  // Here a request is made, but the answer is empty once its quotes and spaces are gone, so the
  // draft comes back as a success.
  server_.push_reply(Reply::answer(" \"\" "));
  auto quotes = polish(c, request());
  ASSERT_TRUE(quotes);
  EXPECT_EQ(*quotes, "hello all");
}

TEST_F(LlmClientTest, FailuresComeBackAsErrors) {
  LlmClient c = client(server_.base_url());

  // 700 one-byte characters, of which the error text keeps the first 500.
  std::string long_body(700, 'x');
  server_.push_reply({Reply::Action::respond, 401, long_body});
  auto status = polish(c, request());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().display(), "status 401: " + long_body.substr(0, 500));

  server_.push_reply({Reply::Action::respond, 200, R"({"choices":[]})"});
  auto empty = polish(c, request());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "unexpected response: no choices");

  server_.push_reply({Reply::Action::respond, 200, "<html>"});
  auto garbage = polish(c, request());
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind, LlmError::Kind::unexpected_response);

  // The exchange itself fails here, so the kind is http and not status, and the description only
  // has to be non-empty.
  server_.push_reply({Reply::Action::drop, 0, ""});
  auto dropped = polish(c, request());
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, LlmError::Kind::http);
  EXPECT_FALSE(dropped.error().text.empty());
}

TEST_F(LlmClientTest, UnreachableServerIsAnHttpError) {
  std::string url;
  {
    // Lives just long enough to supply a URL with a real port; after this block nothing of this
    // server is left to answer there.
    ChatServer gone;
    url = gone.base_url();
  }
  auto got = polish(client(url), request());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, LlmError::Kind::http);
  EXPECT_TRUE(got.error().display().starts_with("http: ")) << got.error().display();
}

TEST_F(LlmClientTest, KeyThatCannotFormAHeaderIsRefusedBeforeSending) {
  // The line break inside the key would start a second header. The transport refuses a value with
  // control bytes, and the zero count below shows that nothing went out.
  auto got = polish(client(server_.base_url(), vendor::OpenAI{}, "sk-1\r\nX-Injected: 1"), request());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, LlmError::Kind::http);
  EXPECT_EQ(got.error().text.find("sk-1"), std::string::npos);  // the key is not echoed
  EXPECT_EQ(server_.request_count(), 0u);
}

// Calls the transport directly, setting by hand the flag that chat sets when its frame is unwound.
TEST_F(LlmClientTest, AbandonedTransferStopsWithoutAnAnswer) {
  server_.push_reply({Reply::Action::hold, 200, loopback::chat_completion_json("late")});
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  std::thread caller_gives_up([&] {
    // Waiting for the request first makes sure the transfer is under way when the flag is set, so
    // the test covers stopping it midway.
    ASSERT_TRUE(server_.next_request());
    abandoned->store(true);
  });
  const auto before = std::chrono::steady_clock::now();
  auto got = http_->send({"POST", server_.base_url() + "/chat/completions", "Bearer k", "{}", abandoned});
  // Joined before the assertion, because a failed ASSERT returns at once and destroying a joinable
  // thread ends the process.
  caller_gives_up.join();
  ASSERT_FALSE(got);
  // Far below the default stall timeout of 120 seconds, so that timeout cannot be what ended the
  // transfer.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
}

TEST_F(LlmClientTest, ChatReturnsTheTrimmedFirstChoice) {
  server_.push_reply(Reply::answer("\n  plain answer \n"));
  LlmClient c = client(server_.base_url("/compatible-mode/v1"), vendor::Gemini{});
  std::vector<ChatMessage> messages = {{"user", "hi"}};
  auto got = runtime_.block_on(c.chat(messages));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, "plain answer");
  auto received = server_.next_request();
  ASSERT_TRUE(received);
  // chat sends the given messages as they are: no system prompt is added, and the Gemini body has
  // no reasoning_effort.
  EXPECT_EQ(received->body,
            R"({"model":"polish-model","messages":[{"role":"user","content":"hi"}],"temperature":0.2,"max_tokens":300})");
}

}  // namespace
}  // namespace velm::llm
