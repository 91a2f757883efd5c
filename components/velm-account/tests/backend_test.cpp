/*
 * Covers the path of a backend call from choosing the origin to classifying the reply. The first
 * tests check pure helpers with tables: the retry delay, the error code in a body, the debug text
 * and the origin override. The fixture tests then send real requests to the loopback backend,
 * where scripted replies are taken in order, and compare both the outcome and the headers that
 * arrived.
 */
#include <gtest/gtest.h>

#include "replies.h"
#include "requests.h"
#include "test_support.h"
#include "velm/velm-account/backend.h"
#include "velm/velm-account/http.h"
#include "velm/velm-account/origin.h"

namespace velm::account {
namespace {

using namespace std::chrono_literals;
using testing::AccountTest;
using testing::Reply;

constexpr std::int64_t kNow = 1'700'000'000'000;  // 2023-11-14T22:13:20Z

TEST(RetryAfter, SecondsAndHttpDates) {
  struct Case {
    std::string_view value;
    std::optional<std::chrono::seconds> wait;
  };
  // Waits are capped at an hour, so " 7200 " gives 3600s once its spaces are trimmed. The largest
  // unsigned 64-bit number is still read and capped, while one more is no number at all and gives
  // nothing. Dates are measured from kNow: 22:15:20 less 22:13:20 is 120s, and 23:15:20 +0100 is
  // the same instant. A past date gives 0s, but one before 1970 gives nothing; a year too large to
  // represent still counts as far in the future.
  const Case cases[] = {
      {"120", 120s},
      {" 7200 ", 3600s},
      {"+5", 5s},
      {"0", 0s},
      {"18446744073709551615", 3600s},
      {"18446744073709551616", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
      {"Tue, 14 Nov 2023 22:15:20 GMT", 120s},
      {"14 Nov 2023 22:15:20 +0000", 120s},
      {"Tue, 14 Nov 2023 23:15:20 +0100", 120s},
      {"Tue, 14 Nov 2023 22:13:20.5 GMT", std::nullopt},
      {"Mon, 13 Nov 2023 00:00:00 GMT", 0s},
      {"Sat, 01 Jan 2050 00:00:00 GMT", 3600s},
      {"Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt},
      {"ne, 14 Nov 2184467440731616 22:15:20 GMT", 3600s},
      {"Fri, 31 Dec 99999999999999999999999 23:59:59 +0100", 3600s},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_retry_after(c.value, kNow), c.wait) << c.value;
}

TEST(AccountHttpClient, NoneWithoutTrustedRootsAndTheReasonLogged) {
  testing::LogCapture log;
  EXPECT_FALSE(make_account_http_client(std::unexpected("tls setup: no usable root certificates (x)")));
  EXPECT_EQ(log.count(R"-(no http client error="tls setup: no usable root certificates (x)")-"), 1u);
}

TEST(ApiErrorBody, OnlyTheExactFormGivesACode) {
  // Unknown members beside `error` and `code` are ignored, so the backend can add fields without
  // breaking this reader.
  EXPECT_EQ(read_api_error_code(R"({"error":{"code":"session_replaced","message":"x"},"extra":1})"),
            "session_replaced");
  // The reader is strict about the rest: a code that is not a string, a duplicate key, text after
  // the closing brace and an enclosing array each give no code rather than a guess.
  for (std::string_view body : {"", "not json", "{}", R"({"error":"x"})", R"({"error":{"code":5}})",
                                R"({"error":{"code":"a","code":"b"}})", R"({"error":{"code":"a"}} x)",
                                R"([{"error":{"code":"a"}}])"}) {
    EXPECT_EQ(read_api_error_code(body), std::nullopt) << body;
  }
}

// This text ends up in log lines that other tests match literally, such as those for a failed
// profile refresh, so changing its form breaks them too. String fields are quoted and escaped.
TEST(BackendErrorText, DebugFormNamesTheVariantAndFields) {
  EXPECT_EQ(BackendError::signed_out(true).debug(), "SignedOut { replaced: true }");
  EXPECT_EQ(BackendError::network("connect \"x\"").debug(), R"(Network("connect \"x\""))");
  EXPECT_EQ(BackendError::server(429, "slow", 120s).debug(), R"(Server { status: 429, code: "slow", retry_after: Some(120s) })");
  EXPECT_EQ(BackendError::server(500, "", std::nullopt).debug(), R"(Server { status: 500, code: "", retry_after: None })");
}

TEST(AccountOrigin, EnvironmentOverridesOnlyWithSafeOrigins) {
  const std::string built_in = "https://account.velmora.example";
  struct Case {
    std::optional<std::string_view> env;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, built_in},
      {"https://staging.example.com", "https://staging.example.com"},
      {"https://staging.example.com/", "https://staging.example.com"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.1.2.3:1", "http://127.1.2.3:1"},
      {"http://localhost:9", "http://localhost:9"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"http://example.com", built_in},
      {"http://128.0.0.1", built_in},
      {"https://a.example/path", built_in},
      {"https://user@a.example", built_in},
      {"ftp://a.example", built_in},
      {"", built_in},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_account_origin(built_in, c.env), c.expected) << c.env.value_or("(unset)");
  }
  EXPECT_TRUE(built_in_account_origin().starts_with("https://"));
}

TEST_F(AccountTest, AuthorizedRequestsClassifyEveryOutcome) {
  account_->set_token("t-secret-1");
  // The route answers in the order scripted, so the first five replies must stay in step with
  // `expected` below; moving one means moving the other.
  backend_.script("GET", "/s", Reply::error(401, "session_replaced"));
  backend_.script("GET", "/s", Reply::json(401, "<html>"));
  backend_.script("GET", "/s", Reply::error(403, "forbidden"));
  backend_.script("GET", "/s", std::move(Reply::error(429, "slow")).with_header("Retry-After", "120"));
  backend_.script("GET", "/s", Reply::json(500, "oops"));
  backend_.script("GET", "/s", Reply::json(200, R"({"a":1} x)"));
  backend_.script("GET", "/s", Reply::json(204, ""));
  backend_.script("GET", "/s", std::move(Reply::json(200, R"({"a":1})")).with_header("Retry-After", "5"));
  // A 401 always means signed out here, and its code merely decides whether the session was
  // replaced; an unreadable body counts as not replaced. The other failures keep their status,
  // with an empty code where the body holds none, as for the 500 with "oops".
  const std::optional<BackendError> expected[] = {
      BackendError::signed_out(true), BackendError::signed_out(false), BackendError::server(403, "forbidden", {}),
      BackendError::server(429, "slow", 120s), BackendError::server(500, "", {}),
  };
  auto get = [&] { return rt_->block_on(send_authorized(*account_, "GET", "/s", std::nullopt)); };
  for (const auto& e : expected) {
    auto got = get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), *e) << got.error().debug();
  }
  auto trailing = get();
  ASSERT_TRUE(trailing);  // a 2xx hands the body to the caller's reader
  // A body that cannot be decoded becomes a server error that keeps the successful status, 200,
  // and puts the cause in the code after "decode: ". Callers can thus tell it from a refusal by
  // the backend.
  auto decoded = decode_reply(*trailing, &read_me_json);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().status, 200);
  EXPECT_TRUE(decoded.error().code.starts_with("decode: ")) << decoded.error().code;
  EXPECT_FALSE(decoded.error().retry_after);
  EXPECT_TRUE(get());
  auto request = backend_.next_request("GET", "/s");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->headers["authorization"], "Bearer t-secret-1");
  EXPECT_EQ(request->headers["user-agent"], kAccountUserAgent);
  // No body was passed, so no content type is sent; the POST in the next test shows the opposite
  // case.
  EXPECT_EQ(request->headers.count("content-type"), 0u);
}

TEST_F(AccountTest, AuthorizedRequestWithoutTokenOrClientOrWithABadToken) {
  backend_.script("POST", "/p", Reply::json(200, "{}"));
  // A missing token is no error at this level: the request goes out without an authorization
  // header. Callers that need a signed-in account have to check for the token themselves.
  auto sent = rt_->block_on(send_authorized(*account_, "POST", "/p", std::string(R"({"x":1})")));
  ASSERT_TRUE(sent);
  auto request = backend_.next_request("POST", "/p");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->headers.count("authorization"), 0u);
  EXPECT_EQ(request->headers["content-type"], "application/json");
  EXPECT_EQ(request->body, R"({"x":1})");

  // A line break inside a header value would end the header early, so this token is refused before
  // anything is sent. The count stays at the one earlier POST, and the error text must not repeat
  // the token.
  account_->set_token("t-line\nbreak");
  auto refused = rt_->block_on(send_authorized(*account_, "POST", "/p", std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, BackendError::Kind::network);
  EXPECT_EQ(backend_.request_count("POST", "/p"), 1u);
  EXPECT_FALSE(refused.error().debug().find("t-line") != std::string::npos);

  // An account made without an HTTP client reports a network error with a fixed text, so callers
  // handle it like any other connection failure.
  auto offline = make_account(false);
  auto none = rt_->block_on(send_authorized(*offline, "GET", "/p", std::nullopt));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), BackendError::network(std::string(kNoHttpClient)));
}

}  // namespace
}  // namespace velm::account
