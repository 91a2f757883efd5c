/*
 * Runs Qwen sessions against a loopback WebSocket server whose side the test plays message by
 * message, on a virtual clock that moves only when the test advances it. A connect is started
 * first and stays pending while the test accepts the socket, sends session.created, checks the
 * session.update it gets and answers session.updated; only then is there a session whose channels
 * and events can be used. Settling lets the runtime threads catch up before the test looks at
 * their results. The backlog test at the end needs no server and runs the session tasks directly
 * on a slow connection.
 */
#include <gtest/gtest.h>

#include <opus/opus.h>

#include <cmath>
#include <numbers>

#include "kit/base64.h"
#include "ogg_reader.h"
#include "qwen/provider.h"
#include "test_support.h"
#include "loopback_session.h"
#include "ws_server.h"

namespace velm::providers::qwen {
namespace {

using namespace std::chrono_literals;
using loopback::Received;
using loopback::Server;
using providers::testing::LogCapture;
using providers::testing::VirtualRuntime;
using K = ProviderErrorKind;

// Compared with the sent text as a whole, so the order of the keys matters as well as their
// values. The three glossary terms of mic_request come down to the single phrase A.
constexpr const char* kMicUpdate =
    R"({"type":"session.update","session":{"output_modalities":["text","audio"],"audio":{"input":)"
    R"({"format":{"type":"opus","sample_rate":16000},"turn_detection":{"type":"server_vad","threshold":0.5}}},)"
    R"("voice":"default","enable_voice_clone":true,"voice_clone_options":{"frequency":"once"},)"
    R"("translation":{"language":"en","corpus":{"phrases":{"A":"x"}}}}})";
// A text-only session: neither the voice keys nor an empty corpus may appear, and the turn
// detection differs from the microphone's.
constexpr const char* kMeetingUpdate =
    R"({"type":"session.update","session":{"output_modalities":["text"],"audio":{"input":)"
    R"({"format":{"type":"opus","sample_rate":16000},"turn_detection":{"type":"speaker_detection","threshold":0.5}}},)"
    R"("translation":{"language":"de"}}})";
// Expected after the base URL when the user's own key is used; a managed URL is dialled without
// it.
constexpr const char* kModelQuery = "model=qwen3.8-livetranslate-flash-realtime";

// The glossary terms test the clean-up: " A " is trimmed and meets a second A, the one with the
// translation "x" is what gets sent, and the blank term disappears.
SessionRequest mic_request() {
  SessionRequest r;
  r.side = StreamSide::me;
  r.speak = true;
  r.voice = VoiceClone{};
  r.target = Language::en;
  r.glossary_terms = {{" A ", std::nullopt}, {"A", "x"}, {"  ", "y"}};
  return r;
}

SessionRequest meeting_request() {
  SessionRequest r;
  r.side = StreamSide::them;
  r.voice = VoicePreset{"Cherry"};  // no speech: no voice key
  r.target = Language::de;
  return r;
}

// `ms` of a 440 Hz tone as 16-bit LE PCM at 16 kHz.
UplinkAudio tone(int ms, std::size_t from) {
  UplinkAudio pcm;
  // `from` counts samples, so passing 320 * i for the i-th 20 ms buffer continues the same sine
  // wave.
  for (std::size_t i = from; i < from + static_cast<std::size_t>(ms) * 16; ++i) {
    const auto s = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 16000));
    pcm.push_back(static_cast<std::uint8_t>(s & 0xff));
    pcm.push_back(static_cast<std::uint8_t>((s >> 8) & 0xff));
  }
  return pcm;
}

// Stands in for the account service: hands out one fixed URL and token, or the refusal if one is
// set, and remembers which provider was asked for.
class FakeManaged final : public ManagedCredentialSource {
 public:
  explicit FakeManaged(std::string url) : url_(std::move(url)) {}
  void describe(std::string& out) const override { out += "FakeManaged"; }
  std::expected<ManagedStream, ProviderError> managed_stream(ProviderKind kind) override {
    // Recorded before the refusal is looked at, so a refused request leaves its trace too.
    asked = kind;
    if (refusal) return std::unexpected(*refusal);
    return ManagedStream{url_, "managed-token"};
  }
  std::optional<ProviderKind> asked;
  std::optional<ProviderError> refusal;

 private:
  std::string url_;
};

// Adds the Qwen credentials and handshake to the shared loopback fixture, which supplies the
// server, the virtual runtime and the session slot.
class QwenSession : public providers::testing::LoopbackSession {
 protected:
  ProviderCredentials creds() { return {{"apiKey", "sk-qwen"}, {"baseUrl", server.url("/api-ws/v1/realtime")}}; }
  std::shared_ptr<Provider> provider(const ProviderCredentials& c, NetConfig net = {}) {
    auto built = build_qwen_provider(c, net);
    EXPECT_TRUE(built.has_value());
    return *built;
  }
  std::future<std::expected<ProviderSession, ProviderError>> start(const SessionRequest& request,
                                                                   std::shared_ptr<Provider> p = nullptr) {
    // Returns while the connect is still running. The future can only become ready once the
    // server's side has been played, so waiting on it before accepting would hang a successful
    // handshake.
    return vr.start((p ? p : provider(creds()))->connect(request));
  }
  // Plays the server's side of the handshake.
  std::shared_ptr<loopback::Connection> open(const SessionRequest& request, const char* update,
                                             std::shared_ptr<Provider> p = nullptr) {
    auto pending = start(request, std::move(p));
    auto peer = server.accept();
    EXPECT_TRUE(peer);
    // ASSERT macros work only in functions returning void, so a missing peer is reported by the
    // EXPECT and needs its own way out; callers check for null.
    if (!peer) return nullptr;
    peer->send_text(R"({"type":"session.created","session":{}})");
    EXPECT_EQ(peer->next_text(), update);
    peer->send_text(R"({"type":"session.updated","session":{"id":"sess_2"}})");
    auto opened = vr.wait(pending);
    EXPECT_TRUE(opened.has_value()) << opened.error();
    // The session is kept in the fixture, where next_of and the channel sends find it; a failed
    // start leaves the slot as it was.
    if (opened) session.emplace(std::move(*opened));
    return peer;
  }
  // The Ogg bytes of the next append message.
  std::string next_append(const std::shared_ptr<loopback::Connection>& peer) {
    auto text = peer->next_text();
    // This marker and the one for bad base64 do not begin with an Ogg capture pattern, so
    // read_pages finds no page in them and the caller's page count check fails.
    if (!text) return "<none>";
    const std::string prefix = R"({"type":"input_audio_buffer.append","audio":")";
    EXPECT_TRUE(text->starts_with(prefix)) << *text;
    // Cuts off the prefix and the closing quote and brace, which leaves just the base64 text.
    return base64_decode(text->substr(prefix.size(), text->size() - prefix.size() - 2)).value_or("<bad base64>");
  }

};

// One session from dial to close, in the order a real one takes; later steps rely on earlier ones,
// such as the running granule and the item ids.
TEST_F(QwenSession, MicrophoneSessionSendsOpusAndNormalisesTheService) {
  LogCapture log("velm_providers::qwen");
  auto pending = start(mic_request());
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->request().target, std::string("/api-ws/v1/realtime?") + kModelQuery);
  EXPECT_EQ(peer->request().headers.at("authorization"), "Bearer sk-qwen");
  peer->send_text(R"({"type":"session.created","session":{"id":"sess_1"}})");
  EXPECT_EQ(peer->next_text(), kMicUpdate);
  peer->send_text(R"({"type":"session.updated","session":{"id":"sess_2"}})");
  auto opened = vr.wait(pending);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  session.emplace(std::move(*opened));
  // The id comes from session.updated; the sess_1 of session.created is not the one reported.
  EXPECT_EQ(next_of<event::Started>().session_id, "sess_2");

  // Half a second of tone in 20 ms buffers: headers, then one page each,
  // which the server decodes back into the tone.
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(16000, 1, &error);
  ASSERT_EQ(error, OPUS_OK);
  // 25 frames of 320 samples, 8000 in all, which is half a second at 16 kHz.
  std::vector<std::int16_t> decoded(320 * 25);
  std::uint64_t granule = 0;
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(session->uplink.try_send(tone(20, 320 * static_cast<std::size_t>(i))));
    // The send only queues the buffer; settling gives the session's tasks time to encode it and
    // write to the socket.
    vr.settle();
    // The first buffer brings three append messages: the two headers, each in its own message,
    // then the audio page.
    if (i == 0) {
      const auto head = testing::read_pages(next_append(peer));
      ASSERT_EQ(head.size(), 1u);
      EXPECT_EQ(head[0].packets.at(0).substr(0, 8), "OpusHead");
      const auto tags = testing::read_pages(next_append(peer));
      ASSERT_EQ(tags.size(), 1u);
      EXPECT_EQ(tags[0].packets.at(0).substr(8), std::string("\x07\0\0\0velmora\0\0\0\0", 15));
    }
    const auto pages = testing::read_pages(next_append(peer));
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_TRUE(pages[0].checksum_ok);
    ASSERT_EQ(pages[0].packets.size(), 1u);
    // Each 20 ms frame adds 960 ticks of 48 kHz, although the audio itself is 16 kHz.
    granule += 960;
    EXPECT_EQ(pages[0].granule, granule);
    const auto& packet = pages[0].packets[0];
    // Each packet is decoded into its own 320-sample slot, so the loop fills `decoded` without
    // gaps. One decoder serves all packets because Opus carries state from packet to packet.
    EXPECT_EQ(opus_decode(decoder, reinterpret_cast<const unsigned char*>(packet.data()),
                          static_cast<opus_int32>(packet.size()), decoded.data() + 320 * i, 320, 0),
              320);
  }
  opus_decoder_destroy(decoder);
  const UplinkAudio sent = tone(500, 0);
  double energy = 0;
  // The mean absolute level after the first 200 ms. A sine of amplitude 8000 averages about 5093,
  // so 2000 allows for coding loss and still rules out silence.
  for (std::size_t i = 3200; i < decoded.size(); ++i) energy += std::abs(decoded[i]);
  EXPECT_GT(energy / static_cast<double>(decoded.size() - 3200), 2000.0);  // the tone, not silence
  (void)sent;

  // A commit is 1.2 s of silence on one page.
  ASSERT_TRUE(session->control.try_send(control::Flush{}));
  vr.settle();
  const auto commit = testing::read_pages(next_append(peer));
  ASSERT_EQ(commit.size(), 1u);
  EXPECT_EQ(commit[0].packets.size(), 60u);
  // The silence continues the same stream: 25 * 960 = 24000 before it, 81600 after it.
  EXPECT_EQ(commit[0].granule, granule + 57600);

  // A glossary update only warns.
  ASSERT_TRUE(session->control.try_send(control::UpdateGlossary{}));
  vr.settle();
  EXPECT_EQ(next_of<event::Warning>().message, "qwen: glossary changes apply from the next session");

  // The service's events become subtitles, timings and speech.
  peer->send_text(R"({"type":"input_audio_buffer.speech_started","item_id":"a","audio_start_ms":100})");
  EXPECT_EQ(next_of<event::SpeechSpan>(), (event::SpeechSpan{100, "a", std::nullopt}));
  peer->send_text(R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"a","transcript":"Hallo."})");
  EXPECT_EQ(next_of<event::SourceText>().text, "Hallo.");
  // Ties the response item r to the spoken item a. From here on the service speaks of r, while the
  // events given to the engine carry a.
  peer->send_text(R"({"type":"conversation.item.created","previous_item_id":"a","item":{"id":"r","role":"assistant"}})");
  peer->send_text(R"({"type":"response.audio_transcript.delta","item_id":"r","delta":"Hello"})");
  EXPECT_EQ(next_of<event::TargetText>().text, "Hello");
  peer->send_text(R"({"type":"response.audio.delta","item_id":"r","delta":"AQIDBA=="})");
  EXPECT_EQ(next_of<event::Audio>(), (event::Audio{"a", {1, 2, 3, 4}}));
  // Text that is not JSON must not end the session: the next message still gets through, and the
  // log checked at the end shows the skip.
  peer->send_text("{broken");
  // A single message gives two events: the final subtitle, then the end of item a.
  peer->send_text(R"({"type":"response.audio_transcript.done","item_id":"r","transcript":"Hello."})");
  EXPECT_TRUE(next_of<event::TargetText>().is_final);
  EXPECT_EQ(next_of<event::ItemDone>().item_id, "a");

  // The engine lets go: session.finish, and the service's answer ends it.
  session->control = runtime::Sender<SessionControl>();
  vr.settle();
  EXPECT_EQ(peer->next_text(), R"({"type":"session.finish"})");
  peer->send_text(R"({"type":"session.finished"})");
  EXPECT_EQ(next_of<event::Closed>().reason, "session finished");
  // After session.finished the client closes the socket itself, so the server sees a close frame
  // and not a dropped connection.
  auto close = peer->next();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->type, Received::Type::Close);
  const auto lines = log.lines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("skipping server event"); }),
            lines.end());
}

// Covers what differs from the microphone session: the source's URL and token are used as given,
// with no model query added, and the update asks for text alone.
TEST_F(QwenSession, MeetingSideIsTextOnlyAndManagedCredentialsDialUnchanged) {
  auto managed = std::make_shared<FakeManaged>(server.url("/managed/stream?t=1"));
  auto p = provider({{"managed", ""}}, NetConfig{std::nullopt, nullptr, managed});
  EXPECT_EQ(p->capabilities().max_session, std::chrono::seconds(3600));
  auto pending = start(meeting_request(), p);
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->request().target, "/managed/stream?t=1");
  EXPECT_EQ(peer->request().headers.at("authorization"), "Bearer managed-token");
  EXPECT_EQ(managed->asked, ProviderKind::qwen);
  peer->send_text(R"({"type":"session.created","session":{}})");
  EXPECT_EQ(peer->next_text(), kMeetingUpdate);
  peer->send_text(R"({"type":"session.updated","session":{}})");
  auto opened = vr.wait(pending);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  session.emplace(std::move(*opened));
  // Neither handshake message carried an id, so none is made up.
  EXPECT_EQ(next_of<event::Started>().session_id, std::nullopt);

  // A close from the service ends it with its code and reason.
  peer->close(1008, "policy");
  EXPECT_EQ(next_of<event::Failed>().error, (ProviderError{K::SessionEnded, "server closed the connection: 1008 policy"}));
  EXPECT_EQ(next_of<event::Closed>().reason, "closed by server");
}

// A managed source that refuses every stream with `error`.
NetConfig refusing_source(ProviderError error) {
  auto source = std::make_shared<FakeManaged>("");
  source->refusal = std::move(error);
  return NetConfig{std::nullopt, nullptr, source};
}

// Building the provider succeeds in every row; it is connect that refuses, with the exact error.
// The rows cover unsupported languages, a missing or refusing account source, a missing key and an
// unavailable transport.
TEST_F(QwenSession, ConnectRefusalsBeforeAnyTraffic) {
  const struct {
    ProviderCredentials creds;
    NetConfig net;
    SessionRequest request;
    ProviderError error;
  } cases[] = {
      {{{"apiKey", "k"}}, {}, [] { auto r = meeting_request(); r.source = Language::de; return r; }(),
       {K::Unsupported, R"(qwen cannot translate Some("de") into de)"}},
      {{{"apiKey", "k"}}, {}, [] { auto r = mic_request(); r.target = Language::yue; return r; }(),
       {K::Unsupported, "qwen has no speech output for yue; request text only"}},
      {{{"managed", "1"}}, {}, meeting_request(), {K::NotConfigured, "sign in to translate (no account credentials)"}},
      {{{"managed", "1"}}, refusing_source({K::Network, "account credentials: timed out"}), meeting_request(),
       {K::Network, "account credentials: timed out"}},
      {{{"managed", "1"}}, refusing_source({K::RateLimited, "account credentials: 429"}), meeting_request(),
       {K::RateLimited, "account credentials: 429"}},
      {{{"baseUrl", "ws://127.0.0.1:1/x"}}, {}, meeting_request(), {K::NotConfigured, "apiKey"}},
      {{{"apiKey", "k"}, {"transport", "aoq"}}, {}, meeting_request(),
       {K::Unsupported, "qwen aoq needs the platform AOQ client and a workspaceId"}},
  };
  // Errors from the account source must arrive with kind and message unchanged, which the Network
  // and RateLimited rows check.
  for (const auto& c : cases) {
    auto refused = start(c.request, provider(c.creds, c.net));
    EXPECT_EQ(vr.wait(refused).error(), c.error);
  }
  // Counted after all rows, so a single dial to this server by any of them would show up.
  EXPECT_EQ(server.tcp_connections(), 0);
}

// Failures at each stage of the handshake, told apart by their kind: a bad key, a rejected update,
// a lost connection and unreadable text must not all look alike to the caller.
TEST_F(QwenSession, HandshakeFailures) {
  const struct {
    std::vector<std::string> script;  // server messages; "close" closes with 1011, "drop" drops
    ProviderError error;
  } cases[] = {
      {{R"({"type":"error","error":{"code":"InvalidApiKey","message":"no"}})"}, {K::Auth, "InvalidApiKey: no"}},
      {{R"({"type":"session.created","session":{}})", R"({"type":"error","error":{"type":"invalid_request_error"}})"},
       {K::Unsupported, "invalid_request_error"}},
      {{"close"}, {K::Network, "connection closed while waiting for session.created: 1011 oops"}},
      {{"drop"}, {K::Network, "connection closed before session.created"}},
      {{"]"}, {K::Protocol, "unparseable unknown event: "}},
  };
  for (const auto& c : cases) {
    auto pending = start(meeting_request());
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    // The script does not wait for the client's session.update. In the second row the error
    // follows session.created directly, so it arrives when the client is past the first stage.
    for (const auto& m : c.script) {
      if (m == "close") {
        peer->close(1011, "oops");
      } else if (m == "drop") {
        peer->drop();
      } else {
        peer->send_text(m);
      }
    }
    auto result = vr.wait(pending);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.error.kind) << result.error().message;
    // Only the start is compared because the unparseable message goes on with more detail after
    // the colon; the other rows give their full expected text.
    EXPECT_TRUE(result.error().message.starts_with(c.error.message)) << result.error().message;
  }
  // Here the WebSocket upgrade itself is refused, so there is no peer to accept. The response body
  // becomes part of the message with its surrounding white space removed.
  server.reject_next(401, " bad key \n");
  auto refused = start(meeting_request());
  EXPECT_EQ(vr.wait(refused).error(), (ProviderError{K::Auth, "qwen rejected the API key: bad key"}));
}

TEST_F(QwenSession, SilentServerTimesOutAfterTenSeconds) {
  auto pending = start(meeting_request());
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  // 9999 ms and then 1 ms pin the limit to exactly ten seconds.
  vr.advance(9999ms);
  // These 20 ms are real time, giving a wrongly early timeout the chance to show itself.
  EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);
  vr.advance(1ms);
  // A runtime thread starts the close on the socket, and the close frame's
  // allowance runs from then; the virtual clock does not see that socket
  // work yet, so move it on in steps until the start has answered.
  while (pending.wait_for(1ms) != std::future_status::ready) vr.advance(100ms);
  EXPECT_EQ(vr.wait(pending).error(), (ProviderError{K::Network, "timed out waiting for session.created"}));
}

TEST_F(QwenSession, DroppedConnectionFailsTheSession) {
  auto peer = open(meeting_request(), kMeetingUpdate);
  ASSERT_TRUE(peer);
  next_of<event::Started>();
  // A delta without its completed message leaves item a open when the connection goes.
  peer->send_text(R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"a","delta":"Hi"})");
  next_of<event::SourceText>();
  peer->drop();
  // The open item is finished first, then the failure is reported, and Closed comes last.
  EXPECT_EQ(next_of<event::ItemDone>().item_id, "a");
  EXPECT_EQ(next_of<event::Failed>().error, (ProviderError{K::Network, "connection closed"}));
  EXPECT_EQ(next_of<event::Closed>().reason, "connection closed");
}

// The service never answers session.finish here. The session must then end by itself after 1200
// ms, as a close by the client.
TEST_F(QwenSession, FinishWithoutAnswerEndsAfterTheGrace) {
  auto peer = open(meeting_request(), kMeetingUpdate);
  ASSERT_TRUE(peer);
  next_of<event::Started>();
  ASSERT_TRUE(session->control.try_send(control::Close{}));
  vr.settle();
  EXPECT_EQ(peer->next_text(), R"({"type":"session.finish"})");
  // The grace counts from the send's completion, which a runtime thread
  // handles and settling waits for.
  vr.settle();
  // One millisecond short of the grace: nothing may have been reported yet.
  vr.advance(1199ms);
  EXPECT_TRUE(no_event());
  vr.advance(1ms);
  EXPECT_EQ(next_of<event::Closed>().reason, "closed by client");
}

TEST_F(QwenSession, StalledPongDegradesWithoutFallbackOnce) {
  LogCapture log("velm_providers::qwen");
  auto peer = open(meeting_request(), kMeetingUpdate);
  ASSERT_TRUE(peer);
  next_of<event::Started>();
  peer->hold_reads(true);  // no pong comes back
  // The read in flight ends with the commit's page; no read follows it.
  ASSERT_TRUE(session->control.try_send(control::Flush{}));
  vr.settle();
  ASSERT_TRUE(peer->next_text());
  vr.settle();  // a runtime thread completes that send
  // First ping at 2 s, unanswered for 4 s, degraded for 3 s: warned at 9 s.
  for (int i = 0; i < 17; ++i) vr.advance(500ms);
  // Reads the log afresh on each call, so the three checks see it grow.
  const auto count = [&] {
    const auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("websocket uplink degraded (no aoq fallback)");
    });
  };
  EXPECT_EQ(count(), 0);
  vr.advance(500ms);
  EXPECT_EQ(count(), 1);
  // Three more seconds without a pong must not repeat the warning.
  for (int i = 0; i < 6; ++i) vr.advance(500ms);
  EXPECT_EQ(count(), 1);
  EXPECT_TRUE(no_event());  // the session goes on
}

// A connection whose sends each take `send_time` of the session's clock and
// whose reads wait until it is shut down.
class SlowConnection final : public WsConnection {
 public:
  // Nothing ever arrives, and the read ends only through shutdown(), so the session's reading side
  // stays parked while the sends are tested.
  runtime::Async<WsRead> read() override {
    co_await gone_.cancelled();
    co_return WsRead{};
  }
  runtime::Async<std::optional<ProviderError>> send_text(std::string text) override {
    // A slow peer: the wait is on the test's virtual clock, which the test
    // moves itself, so it takes no real time.
    if (send_time.load() > runtime::Duration::zero()) co_await runtime::sleep_for(send_time.load());
    // Counted after the wait, so `appends` holds finished sends and not those still under way.
    if (text.starts_with(R"({"type":"input_audio_buffer.append")")) appends.fetch_add(1);
    co_return std::nullopt;
  }
  runtime::Async<std::optional<ProviderError>> send_binary(std::string) override { co_return std::nullopt; }
  runtime::Async<std::optional<ProviderError>> send_ping(std::string) override { co_return std::nullopt; }
  // The callback is dropped, so no ping is ever reported as answered.
  void on_pong(std::function<void(std::string_view)>) override {}
  runtime::Async<void> close(std::uint16_t, std::string) override { co_return; }
  void shutdown() override { gone_.cancel(); }
  const WsResponse& response() const override { return response_; }

  // Atomic because the test thread changes the time and reads the count while the session's tasks
  // use both.
  std::atomic<runtime::Duration> send_time{100ms};
  std::atomic<int> appends{0};

 private:
  runtime::CancellationToken gone_;
  WsResponse response_;
};

// An uplink that cannot keep up leaves its backlog in the channel: the
// engine finds it full and counts what it drops, and every buffer the channel
// took reaches the service.
TEST(QwenUplink, ABacklogStaysInTheChannelWhereTheEngineCountsDrops) {
  // Declared first and so destroyed last: the task set below runs on this runtime.
  VirtualRuntime vr;
  auto connection = std::make_shared<SlowConnection>();
  auto [uplink_tx, uplink_rx] = new_uplink_channel();
  auto [events_tx, events_rx] = new_event_channel();
  auto [control_tx, control_rx] = new_control_channel();
  runtime::CancellationToken cancel;
  auto encoder = OpusUplink::create(7);
  ASSERT_TRUE(encoder);
  runtime::TaskSet tasks(vr.rt);
  // The session takes the far ends of the channels, while the test keeps the others until the end.
  // Losing the control sender early would make the session finish, as the microphone test shows.
  spawn_session_tasks(tasks, SessionEnds{std::move(uplink_rx), std::move(events_tx), std::move(control_rx), cancel},
                      SessionTaskInput{connection, std::move(*encoder), nullptr, Language::en, vr.clock->now()});

  // The engine's 20 ms pump for 3 s against sends of 100 ms each.
  int accepted = 0;
  int refused = 0;
  // 150 ticks of 20 ms are 3 s. In that time 150 buffers are offered, but at 100 ms a send no more
  // than about 30 can go out.
  for (int tick = 0; tick < 150; ++tick) {
    // try_send does not wait: false means the channel had no room, which is where a drop gets
    // counted.
    if (uplink_tx.try_send(tone(20, 0))) {
      ++accepted;
    } else {
      ++refused;
    }
    vr.advance(20ms);
  }
  EXPECT_GT(refused, 0);
  // What was taken can be no more than a full channel plus one buffer for each of the 30 sends; a
  // higher count would mean a second queue hidden behind the channel.
  EXPECT_LE(accepted, static_cast<int>(kUplinkCapacity) + 3 * 1000 / 100);

  // Once the link is quick again everything queued goes out.
  connection->send_time.store(runtime::Duration::zero());
  // A send already sleeping keeps its old 100 ms, so the clock still has to move. The loop stops
  // as soon as everything is out, and after ten steps at the latest.
  for (int i = 0; i < 10 && connection->appends.load() < accepted + 2; ++i) vr.advance(100ms);
  // Each buffer is exactly one frame and so one append. Equality shows that nothing accepted was
  // lost or sent twice.
  EXPECT_EQ(connection->appends.load(), accepted + 2);  // the two header pages first
  // The token tells the tasks to stop and the shutdown releases the parked read; settling then
  // lets them run out before the rest is aborted.
  cancel.cancel();
  connection->shutdown();
  vr.settle();
  tasks.abort_all();
}

}  // namespace
}  // namespace velm::providers::qwen
