/*
 * Checks how relay credentials are fetched and read, how a session is opened over a link, and how
 * the running session moves audio and events. The session tests share a fixture: a loopback server
 * hands out credentials, a fake client records the link, and a virtual runtime drives the tasks.
 * The usual path is to start a connect, wait for the link, play service messages into its event
 * channel, and read the outcome from the future or the session's own channels. Session timers run
 * on virtual time that the test must advance, while the credential request needs real time to
 * pass.
 */
#include <gtest/gtest.h>

#include "fake_aoq.h"
#include "qwen/messages.h"
#include "qwen/provider.h"
#include "relay/connect.h"
#include "relay/credentials.h"
#include "relay/provider.h"
#include "test_support.h"
#include "velm/loopback-http/server.h"
#include "velm/velm-providers/factory.h"

namespace velm::providers::relay {
namespace {

using namespace std::chrono_literals;
using providers::testing::LogCapture;
using providers::testing::VirtualRuntime;
using testing::FakeClient;
using testing::LinkRecord;
using K = ProviderErrorKind;

constexpr std::string_view kReply =
    R"({"aoqTokenForClient":"tok","sid":"s-1","clientRelayCertFingerprint":"fp",)"
    R"("clientRelayEndpoints":[{"endpoint":"a.example","port":443},)"
    R"({"endpoint":"b.example","port":8443,"tcpPort":80,"route_index":7},)"
    R"({"endpoint":"c.example","port":1,"route_index":null}],"extraInfo":{"workspaceIdHash":"wh"},"other":1})";

TEST(RelayCredentials, RepliesAreReadOrRefused) {
  auto config = relay_credentials_reply(200, std::string("  ") + std::string(kReply) + "\n");
  ASSERT_TRUE(config.has_value()) << config.error();
  // A missing tcpPort reads as 0. A missing or null route_index takes the endpoint's position in
  // the list, so the first gets 0 and the third gets 2, while the second keeps its own 7. The
  // 24000 is not in the reply; the parser supplies it.
  EXPECT_EQ(*config, (AoqConfig{"tok", "s-1", "fp", "wh",
                                {{"a.example", 443, 0, 0}, {"b.example", 8443, 80, 7}, {"c.example", 1, 0, 2}},
                                24000}));
  auto minimal = relay_credentials_reply(204, R"({"sid":"s","aoqTokenForClient":"t","clientRelayEndpoints":[{"endpoint":"h","port":1}]})");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->cert_fingerprint, "");
  EXPECT_EQ(minimal->workspace_id_hash, "");

  const std::string long_body(1000, 'z');
  struct Case {
    unsigned status;
    std::string body;
    ProviderError error;
  };
  // The rows with status 200 fail on content and give Protocol. The port 4294967296 is 2^32 and
  // must be refused, not wrapped to 0. In the other rows the status picks the kind, even when the
  // body is no JSON, and the body becomes part of the message: for 404 its 1000 letters are cut to
  // 300.
  const Case cases[] = {
      {200, R"({"aoqTokenForClient":"t","sid":"s"})", {K::Protocol, "qwen aoq credentials have no relay endpoints"}},
      {200, R"({"aoqTokenForClient":"t","sid":"s","clientRelayEndpoints":[]})",
       {K::Protocol, "qwen aoq credentials have no relay endpoints"}},
      {200, R"({"aoqTokenForClient":"t","sid":"s","sid":"x"})", {K::Protocol, "qwen aoq credentials: duplicate field `sid`"}},
      {200, R"({"sid":"s"})", {K::Protocol, "qwen aoq credentials: missing field `aoqTokenForClient`"}},
      {200, R"({"aoqTokenForClient":"t","sid":"s","clientRelayEndpoints":[{"endpoint":"h","port":4294967296}]})",
       {K::Protocol, "qwen aoq credentials: invalid value: integer `4294967296`, expected i32"}},
      {401, "no", {K::Auth, "qwen rejected the API key: no"}},
      {403, "", {K::Auth, "qwen rejected the API key: "}},
      {429, "slow", {K::RateLimited, "slow"}},
      {502, "gw", {K::Network, "qwen aoq http 502: gw"}},
      {404, long_body, {K::Protocol, "qwen aoq http 404: " + std::string(300, 'z')}},
  };
  for (const Case& c : cases) {
    auto got = relay_credentials_reply(c.status, c.body);
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error(), c.error) << c.body;
  }
  auto junk = relay_credentials_reply(200, std::string(kReply) + "x");
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().kind, K::Protocol);
  EXPECT_TRUE(junk.error().message.starts_with("qwen aoq credentials: ")) << junk.error().message;
}

TEST(RelayCredentials, RequestCarriesKeyAndTransport) {
  loopback_http::Server server;
  server.script("POST", "/api/v1/webrtc/realtime", loopback_http::Response::json(200, std::string(kReply)));
  auto http = net::make_curl_http_client();
  auto config = request_relay_credentials(*http, server.origin() + "/api/v1/webrtc/realtime?model=m", "sk-1");
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->session_id, "s-1");
  auto request = server.next_request("POST", "/api/v1/webrtc/realtime");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->target, "/api/v1/webrtc/realtime?model=m");
  EXPECT_EQ(request->headers.at("authorization"), "Bearer sk-1");
  EXPECT_EQ(request->headers.at("content-type"), "application/json");
  EXPECT_EQ(request->headers.at("x-dashscope-rtc-transport"), "moq");
  EXPECT_EQ(request->body, "{}");

  // A dropped connection has no status to map, so it is reported as Network. The message prefix is
  // the same as for an unreadable reply, so only the kind tells the two apart.
  server.script("POST", "/down", loopback_http::Response::dropped());
  auto dropped = request_relay_credentials(*http, server.origin() + "/down", "sk-1");
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().kind, K::Network);
  EXPECT_TRUE(dropped.error().message.starts_with("qwen aoq credentials: ")) << dropped.error().message;
}

// Serves as both managed sources in one object. The stream side answers with an error, and the
// relay side records which side it was asked for, so a test can tell that it was consulted.
class FakeManaged final : public ManagedCredentialSource, public ManagedRelaySource {
 public:
  void describe(std::string& out) const override { out += "FakeManaged"; }
  std::expected<ManagedStream, ProviderError> managed_stream(ProviderKind) override {
    return std::unexpected(ProviderError{ProviderErrorKind::Protocol, "unused"});
  }
  runtime::Async<std::expected<AoqConfig, ProviderError>> relay_config(StreamSide side) override {
    asked = side;
    co_return config;
  }
  std::optional<StreamSide> asked;
  AoqConfig config{"managed-token", "m-1", "", "", {{"m.example", 1, 0, 0}}, 24000};
};

SessionRequest meeting() {
  SessionRequest r;
  r.side = StreamSide::them;
  r.target = Language::de;
  r.glossary_terms = {{"A", "x"}};
  return r;
}

// Goes through prepare_session and qwen_event_json, so a comparison with it shows which request
// was sent, not that the JSON itself is right. The request must be one that prepare_session
// accepts.
std::string session_update_of(const SessionRequest& r) {
  return qwen::qwen_event_json(qwen::SessionUpdate{qwen::prepare_session(r)->config});
}

class RelaySession : public ::testing::Test {
 protected:
  RelaySession() {
    http.script("POST", "/creds", loopback_http::Response::json(200, std::string(kReply)));
    net.aoq = client;
  }
  ProviderCredentials creds() const {
    return {{"apiKey", "sk-q"}, {"aoqCredentialsUrl", http.origin() + "/creds"}, {"transport", "aoq"}};
  }
  // Uses creds() when no credentials are passed. The config is handed to build_provider here, so a
  // test must change net before the call. The request and the local provider handle can both be
  // gone before the future is ready, as with start(meeting()).
  std::future<std::expected<ProviderSession, ProviderError>> start(const SessionRequest& r,
                                                                   std::optional<ProviderCredentials> c = {}) {
    auto built = build_provider(ProviderKind::qwen, c ? *c : creds(), net);
    EXPECT_TRUE(built.has_value());
    return vr.start((*built)->connect(r));
  }
  // Settles until the client has opened a link.
  std::shared_ptr<LinkRecord> link() {
    // The limit is on the real clock, because advancing virtual time does not make another thread
    // finish its request. On timeout the result is null, which callers must check.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!client->link() && std::chrono::steady_clock::now() < end) {
      vr.settle();
      std::this_thread::sleep_for(1ms);  // the credential request runs on a blocking-pool thread
    }
    return client->link();
  }
  static void say(const std::shared_ptr<LinkRecord>& link, std::string text) {
    (void)link->events.try_send(aoq::Data{std::move(text)});
  }
  static std::vector<std::string> texts(const std::shared_ptr<LinkRecord>& link) {
    return link->with([](const LinkRecord& r) { return r.texts; });
  }
  // Opens a session through the handshake.
  std::shared_ptr<LinkRecord> open(const SessionRequest& r) {
    // Both replies are queued before the wait, because a connect succeeds only after it has read
    // session.updated. The opened session then replaces the one held by the fixture.
    auto pending = start(r);
    auto l = link();
    if (!l) return nullptr;
    say(l, R"({"type":"session.created","session":{}})");
    say(l, R"({"type":"session.updated","session":{"id":"relay-1"}})");
    auto opened = vr.wait(pending);
    EXPECT_TRUE(opened.has_value()) << opened.error();
    if (opened) session.emplace(std::move(*opened));
    return l;
  }
  std::optional<ProviderEvent> next_event() {
    // The 100 rounds turn a missing event into nullopt instead of a hang. The clock is not
    // advanced here, so an event that waits for a timer needs vr.advance first. The session must
    // already be open.
    for (int i = 0; i < 100; ++i) {
      if (auto e = session->events.try_recv()) return std::move(*e);
      vr.settle();
    }
    return std::nullopt;
  }

  // Members are destroyed from the bottom up: the session, then the runtime, and the server last.
  // A new member that running tasks use belongs above vr, so that it outlives the runtime.
  loopback_http::Server http;
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  NetConfig net;
  VirtualRuntime vr;
  std::optional<ProviderSession> session;
};

TEST_F(RelaySession, HandshakeOverTheLink) {
  auto pending = start(meeting());
  auto l = link();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->with([](const LinkRecord& r) { return r.config.client_token; }), "tok");
  ASSERT_TRUE(http.next_request("POST", "/creds"));
  // Noise first: a warning, a device error that is no audio device's, a
  // text that is no server event, bytes that are not UTF-8.
  (void)l->events.try_send(aoq::Warning{3, "jitter"});
  (void)l->events.try_send(aoq::Error{5, "minor"});
  say(l, "not json");
  say(l, "\xff\xfe");
  // The repeated session.created must not cause a second session.update, which would appear as an
  // extra entry in the texts compared below.
  say(l, R"({"type":"session.created","session":{}})");
  say(l, R"({"type":"session.created","session":{}})");
  say(l, R"({"type":"session.updated","session":{"id":"relay-1"}})");
  auto opened = vr.wait(pending);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  session.emplace(std::move(*opened));
  // session.update went out once; the link started after session.updated.
  EXPECT_EQ(texts(l), std::vector<std::string>{session_update_of(meeting())});
  EXPECT_EQ(l->with([](const LinkRecord& r) { return r.starts; }), 1);
  EXPECT_EQ(next_event(), ProviderEvent(event::Started{"relay-1"}));
}

TEST_F(RelaySession, HandshakeFailuresCloseTheLink) {
  struct Case {
    std::function<void(const std::shared_ptr<LinkRecord>&)> play;
    ProviderError error;
  };
  // Codes 121 and 124 end the handshake, while code 5 in the test above is passed over. Replacing
  // the sender closes the channel that the handshake reads from. In the last row start_error is
  // set before session.updated is sent, because that message is what makes the handshake start the
  // link.
  const Case cases[] = {
      {[](auto& l) { (void)l->events.try_send(aoq::Error{121, "denied"}); },
       {K::Unsupported, "qwen aoq needs microphone access: denied"}},
      {[](auto& l) { (void)l->events.try_send(aoq::Error{124, "gone"}); },
       {K::Unsupported, "qwen aoq audio device error 124: gone"}},
      {[](auto& l) { (void)l->events.try_send(aoq::Disconnected{"bye"}); }, {K::Network, "qwen aoq disconnected: bye"}},
      {[](auto& l) { l->events = runtime::Sender<AoqEvent>(); }, {K::Network, "qwen aoq: link closed during handshake"}},
      {[](auto& l) { say(l, R"({"type":"error","error":{"code":"InvalidApiKey","message":"no"}})"); },
       {K::Auth, "InvalidApiKey: no"}},
      {[](auto& l) {
         l->with([](LinkRecord& r) { r.start_error = ProviderError{K::Network, "no route"}; });
         say(l, R"({"type":"session.updated","session":{}})");
       },
       {K::Network, "no route"}},
  };
  for (const Case& c : cases) {
    auto pending = start(meeting());
    auto l = link();
    ASSERT_TRUE(l);
    c.play(l);
    EXPECT_EQ(vr.wait(pending).error(), c.error);
    EXPECT_TRUE(l->with([](const LinkRecord& r) { return r.released; }));
    // link() returns as soon as its client has a link, so a reused client would hand back the one
    // from the previous row.
    client = std::make_shared<FakeClient>();
    net.aoq = client;
  }
}

TEST_F(RelaySession, SilentServiceTimesOut) {
  auto pending = start(meeting());
  auto l = link();
  ASSERT_TRUE(l);
  say(l, R"({"type":"session.created","session":{}})");  // skipped events do not extend the deadline
  // Counts only the virtual time added by this loop. Twenty steps of 500 ms reach the 10 s lower
  // bound. The 20 s cap leaves slack for a task that reacts late and ends the test if the timeout
  // never fires.
  auto waited = 0ms;
  while (pending.wait_for(1ms) != std::future_status::ready) {
    ASSERT_LT(waited, 20s);
    vr.advance(500ms);
    waited += 500ms;
  }
  EXPECT_GE(waited, 10s);
  EXPECT_EQ(vr.wait(pending).error(), (ProviderError{K::Network, "qwen aoq: timed out waiting for session.updated"}));
}

TEST_F(RelaySession, PreconditionsAndManagedCredentials) {
  // No relay client: refused before any request.
  NetConfig none;
  // The input is repaired and then broken in a new place between runs, so each run lacks one
  // thing: the client, then the URL, then the key.
  RelayConnectInput input{meeting(), false, "sk", http.origin() + "/creds", none, "{}", {}};
  auto refused = vr.start(aoq_connect(input));
  EXPECT_EQ(vr.wait(refused).error(), (ProviderError{K::Unsupported, "qwen aoq needs the platform AOQ client and a workspaceId"}));
  input.net = net;
  input.credentials_url.reset();
  auto no_url = vr.start(aoq_connect(input));
  EXPECT_EQ(vr.wait(no_url).error().kind, K::Unsupported);
  input.credentials_url = http.origin() + "/creds";
  input.api_key.reset();
  auto no_key = vr.start(aoq_connect(input));
  EXPECT_EQ(vr.wait(no_key).error(), (ProviderError{K::NotConfigured, "apiKey"}));
  EXPECT_EQ(http.request_count(), 0u);

  // Managed: the account's relay credentials go straight to the client.
  auto managed = std::make_shared<FakeManaged>();
  net.managed = managed;
  auto pending = start(meeting(), ProviderCredentials{{"managed", "1"}, {"transport", "aoq"}});
  auto l = link();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->with([](const LinkRecord& r) { return r.config; }), managed->config);
  EXPECT_EQ(managed->asked, StreamSide::them);
  // The handshake needs neither a session.created before this message nor an id inside it.
  say(l, R"({"type":"session.updated","session":{}})");
  EXPECT_TRUE(vr.wait(pending).has_value());
  EXPECT_EQ(http.request_count(), 0u);
}

TEST_F(RelaySession, TaskMovesAudioBothWaysAndFinishes) {
  auto l = open(meeting());
  ASSERT_TRUE(l);
  EXPECT_TRUE(std::holds_alternative<event::Started>(*next_event()));

  // Uplink buffers go whole as samples; a lone last byte is dropped.
  ASSERT_TRUE(session->uplink.try_send(UplinkAudio{}));
  ASSERT_TRUE(session->uplink.try_send(UplinkAudio{0x01, 0x02, 0x03}));
  while (l->with([](const LinkRecord& r) { return r.pushes; }) < 1) vr.settle();
  // A commit is 1.2 s of silence.
  ASSERT_TRUE(session->control.try_send(control::Flush{}));
  ASSERT_TRUE(session->control.try_send(control::UpdateGlossary{}));
  while (l->with([](const LinkRecord& r) { return r.pushes; }) < 2) vr.settle();
  // The first push is one sample, low byte first: 0x01 and 0x02 give 0x0201. The flush adds 19200
  // zeros, which is 1.2 s at 16000 samples per second. The glossary update pushes nothing.
  l->with([](const LinkRecord& r) {
    EXPECT_EQ(r.pushes, 2u);
    EXPECT_EQ(r.pushed.size(), 1u + 19200u);
    EXPECT_EQ(r.pushed.front(), 0x0201);
    EXPECT_TRUE(std::all_of(r.pushed.begin() + 1, r.pushed.end(), [](std::int16_t s) { return s == 0; }));
    return 0;
  });
  EXPECT_EQ(next_event(), ProviderEvent(event::Warning{"qwen: glossary changes apply from the next session"}));

  // Speech is collected on the 20 ms tick; service events are normalised.
  l->with([](LinkRecord& r) {
    r.speech = {1, -2};
    return 0;
  });
  vr.advance(20ms);
  // Samples leave as 16-bit little-endian bytes: 1 becomes 01 00, and -2, which is 0xfffe, becomes
  // fe ff.
  EXPECT_EQ(next_event(), ProviderEvent(event::Audio{std::nullopt, {0x01, 0x00, 0xfe, 0xff}}));
  vr.advance(20ms);  // nothing ready: no event
  say(l, R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"a","delta":"Hallo"})");
  auto text = next_event();
  ASSERT_TRUE(text && std::holds_alternative<event::SourceText>(*text));
  EXPECT_EQ(std::get<event::SourceText>(*text).text, "Hallo");

  // Finish: session.finish once; no later audio or control is read; the
  // service stays silent, so the session closes after 1.2 s.
  ASSERT_TRUE(session->control.try_send(control::Close{}));
  while (texts(l).size() < 2) vr.settle();
  // The first Close has been handled by now, so these two sends cannot overtake it. The channels
  // still accept them, but the task must not act on them.
  ASSERT_TRUE(session->control.try_send(control::Close{}));
  ASSERT_TRUE(session->uplink.try_send(UplinkAudio{0, 0}));
  std::vector<ProviderEvent> tail;
  auto waited = 0ms;
  // The empty check guards the call to back(). At 20 ms a pass, the 1.2 s wait takes 60 passes,
  // and the 5 s cap ends the test if Closed never comes.
  while (tail.empty() || !std::holds_alternative<event::Closed>(tail.back())) {
    ASSERT_LT(waited, 5s);
    vr.advance(20ms);
    waited += 20ms;
    while (auto e = session->events.try_recv()) tail.push_back(std::move(*e));
  }
  EXPECT_GE(waited, 1200ms);
  EXPECT_EQ(tail, (std::vector<ProviderEvent>{event::ItemDone{"a"}, event::Closed{"closed by client"}}));
  EXPECT_EQ(texts(l).back(), R"({"type":"session.finish"})");
  EXPECT_EQ(texts(l).size(), 2u);
  while (!l->with([](const LinkRecord& r) { return r.released; })) vr.settle();
  // Unchanged since the flush, so the audio sent after Close never reached the link.
  EXPECT_EQ(l->with([](const LinkRecord& r) { return r.pushes; }), 2u);
}

TEST_F(RelaySession, LinkFailuresEndTheSession) {
  struct Case {
    AoqEvent event;
    std::optional<ProviderError> error;
    std::string reason;
  };
  // In a running session even code 5 is fatal, although the handshake passes over it. An error
  // yields Failed and then Closed, while session.finished is an orderly end and yields Closed
  // alone.
  const Case cases[] = {
      {aoq::Error{5, "codec \"x\""}, ProviderError{K::Network, R"(qwen aoq: Error { code: 5, message: "codec \"x\"" })"},
       "connection lost"},
      {aoq::Error{121, "denied"}, ProviderError{K::Unsupported, "qwen aoq needs microphone access: denied"},
       "connection lost"},
      {aoq::Disconnected{"net"}, ProviderError{K::Network, "qwen aoq disconnected: net"}, "connection lost"},
      {aoq::Data{R"({"type":"session.finished"})"}, std::nullopt, "session finished"},
  };
  for (const Case& c : cases) {
    auto l = open(meeting());
    ASSERT_TRUE(l);
    next_event();
    (void)l->events.try_send(c.event);
    std::vector<ProviderEvent> expected;
    if (c.error) expected.emplace_back(event::Failed{*c.error});
    expected.emplace_back(event::Closed{c.reason});
    for (const ProviderEvent& e : expected) EXPECT_EQ(next_event(), e);
    client = std::make_shared<FakeClient>();
    net.aoq = client;
  }
}

TEST_F(RelaySession, FailingPushesAreLoggedOnce) {
  LogCapture log("velm_providers::qwen::aoq");
  auto l = open(meeting());
  ASSERT_TRUE(l);
  next_event();
  l->with([](LinkRecord& r) {
    r.fail_pushes = true;
    return 0;
  });
  // Two bytes make one whole sample, so each buffer leads to a push that fails; a lone byte would
  // be dropped beforehand.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(session->uplink.try_send(UplinkAudio{1, 0}));
  say(l, R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"a","delta":"Hi"})");
  auto text = next_event();
  ASSERT_TRUE(text && std::holds_alternative<event::SourceText>(*text));
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& s) { return s.starts_with("audio dropped"); }), 1);
}

}  // namespace
}  // namespace velm::providers::relay
