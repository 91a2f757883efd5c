/*
 * Exercises the OpenAI realtime translation provider: first its URL derivation and fixed answers,
 * then whole sessions over a loopback WebSocket server. In the session tests the body plays both
 * ends, acting as the server through the accepted peer and as the client through the uplink,
 * control and event channels of the opened session. The session's timers run on the virtual
 * runtime, so a test moves them with advance and uses settle to let queued work finish before it
 * looks at the peer. The handshake has a fixed order: session.created from the server,
 * session.update from the client, then session.updated, after which connect completes.
 */
#include <gtest/gtest.h>

#include "test_support.h"
#include "openai/provider.h"
#include "kit/base64.h"
#include "openai/messages.h"
#include "loopback_session.h"
#include "ws_server.h"

namespace velm::providers {
namespace {

using namespace std::chrono_literals;
using loopback::Received;
using loopback::Server;
using testing::LogCapture;
using testing::VirtualRuntime;
using K = ProviderErrorKind;

// Expected when the request's side is me: near_field noise reduction is included, unlike in the
// text below. It is compared as a whole string, so key order and the absence of spaces count, not
// just the JSON content.
constexpr const char* kUpdateMe =
    R"({"type":"session.update","session":{"audio":{"input":{"transcription":{"model":"gpt-realtime-whisper"},)"
    R"("noise_reduction":{"type":"near_field"}},"output":{"language":"en"}}}})";
// Also what a request built by to() must produce: that helper leaves side at its default, and no
// noise_reduction key is expected then.
constexpr const char* kUpdateThemDe =
    R"({"type":"session.update","session":{"audio":{"input":{"transcription":{"model":"gpt-realtime-whisper"}},)"
    R"("output":{"language":"de"}}}})";

SessionRequest to(Language target, std::optional<Language> source = std::nullopt) {
  SessionRequest request;
  request.target = target;
  request.source = source;
  return request;
}

// The path and query of the base survive: a trailing slash is dropped before
// /realtime/translations is appended, and an existing a=b stays in front of model, joined by an
// ampersand. A base without /v1 does not get one added. The scheme is matched without regard to
// case and becomes ws or wss.
TEST(OpenAiUrl, DerivedFromTheBaseUrl) {
  const struct {
    const char* base;
    std::string url;  // or the error message
    bool ok;
  } cases[] = {
      {"https://api.example.com/v1/", "wss://api.example.com/v1/realtime/translations?model=gpt-realtime-translate", true},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/realtime/translations?model=gpt-realtime-translate", true},
      {"https://h/", "wss://h/realtime/translations?model=gpt-realtime-translate", true},
      {"wss://h/v1?a=b", "wss://h/v1/realtime/translations?a=b&model=gpt-realtime-translate", true},
      {"HTTPS://h/v1", "wss://h/v1/realtime/translations?model=gpt-realtime-translate", true},
      {"ftp://h/v1", "unsupported OpenAI base URL scheme ftp", false},
      {"not a url", "invalid OpenAI base URL: ", false},
      {"https:nohost", "cannot derive a WebSocket URL", false},
  };
  for (const auto& c : cases) {
    auto url = openai_realtime_url(c.base);
    // An ASSERT here leaves the whole test, which keeps the branches below from reading a value or
    // an error that the result does not hold.
    ASSERT_EQ(url.has_value(), c.ok) << c.base;
    if (c.ok) {
      EXPECT_EQ(*url, c.url);
    } else {
      EXPECT_EQ(url.error().kind, K::Protocol);
      // In a failing row the url column is just the start of the message, since details such as a
      // parser's own text may follow it.
      EXPECT_TRUE(url.error().message.starts_with(c.url)) << url.error().message;
    }
  }
}

TEST(OpenAiProviderAnswers, PairsCapabilitiesAndDescribe) {
  const OpenAiProvider provider({{"apiKey", "sk-secret"}}, NetConfig{});
  // With no source given the target alone decides: en is accepted, th and uk are not. A known
  // source also rules out en to en, and yue to zh although the two codes differ.
  EXPECT_TRUE(provider.supports_pair(std::nullopt, Language::en));
  EXPECT_FALSE(provider.supports_pair(Language::en, Language::en));
  EXPECT_FALSE(provider.supports_pair(Language::yue, Language::zh));
  EXPECT_FALSE(provider.supports_pair(std::nullopt, Language::th));
  EXPECT_FALSE(provider.supports_pair(std::nullopt, Language::uk));
  EXPECT_TRUE(provider.supports_pair(Language::ja, Language::hi));
  EXPECT_EQ(provider.capabilities(), (ProviderCapabilities{std::nullopt, 3600s, 24000, 24000, true, true}));
  std::string out;
  provider.describe(out);
  // The whole text is compared, so credentials may show up by field name only: apiKey is listed,
  // while the value sk-secret must not appear.
  EXPECT_EQ(out, R"(OpenAiProvider { credentials: ProviderCredentials { fields: ["apiKey"] }, )"
                 "net: NetConfig { https_proxy: None, aoq: None, managed: None } }");
}

// Adds the OpenAI handshake and the decoding of append messages to the shared loopback fixture.
// Tests that need a running session call open first, because it fills session, which send_uplink
// and the event readers depend on.
class OpenAiSession : public testing::LoopbackSession {
 protected:
  std::shared_ptr<OpenAiProvider> provider(ProviderCredentials creds) {
    return std::make_shared<OpenAiProvider>(std::move(creds), NetConfig{});
  }
  ProviderCredentials creds() {
    // The spaces around the URL are deliberate: connect has to trim them, or the request would not
    // reach the loopback server at the /v1 path that open checks.
    return {{"apiKey", "sk-test"}, {"baseUrl", " http://127.0.0.1:" + std::to_string(server.port()) + "/v1 "}};
  }
  std::future<std::expected<ProviderSession, ProviderError>> start(const SessionRequest& request) {
    // The provider is a temporary here, and callers often pass a temporary request too. Whatever
    // the pending connect needs after this call it has to keep alive itself.
    return vr.start(provider(creds())->connect(request));
  }
  // Connects and plays the server's side of the handshake.
  std::shared_ptr<loopback::Connection> open(const SessionRequest& request, const char* update) {
    // Connect has to be running before the server accepts, and it stays pending through the
    // exchange below, so waiting for it any earlier would block on replies that have not been
    // sent.
    auto pending = start(request);
    auto peer = server.accept();
    EXPECT_TRUE(peer);
    // The ASSERT macros need a function returning void, so this helper records a failure with
    // EXPECT and returns null. Callers therefore assert on the peer before using it.
    if (!peer) return nullptr;
    EXPECT_EQ(peer->request().target, "/v1/realtime/translations?model=gpt-realtime-translate");
    EXPECT_EQ(peer->request().headers.at("authorization"), "Bearer sk-test");
    peer->send_text(R"({"type":"session.created","session":{"id":"sess_1","model":"m"}})");
    // The client sends its update only after session.created, and connect completes only after
    // session.updated, so these three steps cannot be reordered.
    EXPECT_EQ(peer->next_text(), update);
    peer->send_text(R"({"type":"session.updated","session":{"id":"sess_1"}})");
    auto opened = vr.wait(pending);
    // The streamed error() is evaluated only when the expectation fails, so it is not read from a
    // result that holds a session.
    EXPECT_TRUE(opened.has_value()) << opened.error();
    if (opened) session.emplace(std::move(*opened));
    return peer;
  }
  // The PCM of the next append message.
  std::string next_append(const std::shared_ptr<loopback::Connection>& peer) {
    auto text = peer->next_text();
    // Neither this text nor the bad base64 one can equal the PCM a test expects, so a missing or
    // broken message shows up in the caller's comparison.
    if (!text) return "<none>";
    const std::string prefix = R"({"type":"session.input_audio_buffer.append","audio":")";
    EXPECT_TRUE(text->starts_with(prefix)) << *text;
    // The 2 taken off is the closing quote and brace after the base64 text. An append message with
    // further fields would break this.
    const std::string b64 = text->substr(prefix.size(), text->size() - prefix.size() - 2);
    return base64_decode(b64).value_or("<bad base64>");
  }
  void send_uplink(std::size_t bytes, char fill) {
    // A failed ASSERT leaves only this helper, not the test that called it. The settle afterwards
    // lets the session take the audio before the caller advances the clock or reads from the peer.
    ASSERT_TRUE(session->uplink.try_send(UplinkAudio(bytes, static_cast<std::uint8_t>(fill))));
    vr.settle();
  }

};

// Builds base64 for a run of bytes that are all 1, so a decoded Audio event can be compared with a
// vector of ones.
std::string pcm_b64(std::size_t bytes) {
  std::string out;
  base64_encode(std::string(bytes, '\x01'), out);
  return out;
}

// Follows one session from start to a dropped connection. The steps build on each other: the
// held-back audio, the timer position, the open sentence items and the last error event all carry
// over into later checks.
TEST_F(OpenAiSession, StreamsAudioAndReadsBackEverything) {
  SessionRequest request;
  request.side = StreamSide::me;
  request.target = Language::en;
  request.speak = true;
  request.voice = VoicePreset{"alloy"};
  auto peer = open(request, kUpdateMe);
  ASSERT_TRUE(peer);
  EXPECT_EQ(next_of<event::Started>().session_id, "sess_1");
  // A voice preset is not a reason to refuse the session: connect succeeds and the preset is
  // reported as a warning after Started.
  EXPECT_EQ(next_of<event::Warning>().message, "openai does not support voice presets; using its adaptive voice");

  // 12000 bytes: one 200 ms chunk now, 2400 bytes held back.
  send_uplink(12000, 'a');
  // At 24000 Hz mono with two bytes a sample, 200 ms is 4800 samples or 9600 bytes. Of the 12000
  // bytes sent, 2400 are left, too few for a chunk, so they wait.
  EXPECT_EQ(next_append(peer), std::string(9600, 'a'));
  EXPECT_FALSE(peer->next(50ms));
  // Flush: the rest padded with silence to one chunk, then silence while
  // the user is quiet: 0.25 s after the flush and every 0.2 s.
  ASSERT_TRUE(session->control.try_send(control::Flush{}));
  vr.settle();
  EXPECT_EQ(next_append(peer), std::string(2400, 'a') + std::string(7200, '\0'));
  // 249 ms and then 1 ms pin the timer to exactly 250 ms. The 50ms passed to next does not move
  // the virtual clock, otherwise the zero chunk would already have shown up here.
  vr.advance(249ms);
  EXPECT_FALSE(peer->next(50ms));
  vr.advance(1ms);
  EXPECT_EQ(next_append(peer), std::string(9600, '\0'));
  vr.advance(200ms);
  EXPECT_EQ(next_append(peer), std::string(9600, '\0'));
  // Audio pushes the next zero chunk to 0.25 s after it.
  vr.advance(100ms);
  // 640 bytes are less than a chunk, so nothing is sent for them, yet they restart the timer.
  // After the next 200 ms the last zero chunk is 300 ms old, past the old 200 ms rhythm, and still
  // nothing may go out.
  send_uplink(640, 'b');
  vr.advance(200ms);
  EXPECT_FALSE(peer->next(50ms));
  vr.advance(50ms);
  // Pure silence is expected: the 640 held bytes of b are not mixed into the zero chunk.
  EXPECT_EQ(next_append(peer), std::string(9600, '\0'));

  // Transcript and translation deltas become paired sentences.
  peer->send_text(R"({"type":"session.input_transcript.delta","delta":"Hallo Welt. Wie"})");
  // One delta gives two events, because the text is split at the sentence end: the complete
  // sentence first, then the remainder Wie as a partial under the next item.
  EXPECT_EQ(next_of<event::SourceText>().text, "Hallo Welt.");
  auto partial = next_of<event::SourceText>();
  EXPECT_EQ(partial.text, "Wie");
  EXPECT_FALSE(partial.is_final);
  EXPECT_EQ(partial.language, std::nullopt);
  // Here type comes after delta, so the parser may not rely on type being the first key.
  peer->send_text(R"({"delta":"Hello","type":"session.output_transcript.delta"})");
  auto target = next_of<event::TargetText>();
  EXPECT_EQ(target.text, "Hello");
  EXPECT_TRUE(target.item_id.starts_with("openai-"));
  // The id is the prefix, eight characters, a dash and the item index. Only the length is checked
  // because the middle part is not fixed by the test.
  EXPECT_EQ(target.item_id.size(), std::string("openai-01234567-0").size());

  // Audio in another format: one warning, the audio still delivered under
  // the growing target item.
  const std::string audio = R"({"type":"session.output_audio.delta","delta":")" + pcm_b64(480) +
                            R"(","sample_rate":16000,"format":"pcm16"})";
  peer->send_text(audio);
  EXPECT_EQ(next_of<event::Warning>().message,
            R"(openai audio format Some("pcm16") Some(16000) Hz xNone, expected pcm16 24000 Hz mono)");
  auto pcm = next_of<event::Audio>();
  EXPECT_EQ(pcm.item_id, target.item_id);
  // The mismatched audio is passed on as it came: 480 bytes in and 480 out, with no resampling
  // from 16000 Hz.
  EXPECT_EQ(pcm.pcm, std::vector<std::uint8_t>(480, 1));
  peer->send_text(audio);
  EXPECT_EQ(next_of<event::Audio>().pcm.size(), 480u);
  // Four characters is a valid base64 length, so it is the characters themselves that make this
  // undecodable.
  peer->send_text(R"({"type":"session.output_audio.delta","delta":"@@@@"})");
  EXPECT_TRUE(next_of<event::Warning>().message.starts_with("openai audio delta is not valid base64: "));

  // Faults that do not end the session.
  peer->send_text("{not json");
  EXPECT_TRUE(next_of<event::Warning>().message.starts_with("openai sent an unparseable event: "));
  peer->send_text(R"({"type":"error","error":{"type":"invalid_request_error","code":"rate_limit_exceeded",)"
                  R"("message":"Too fast"}})");
  // The warning wraps the display text of the classified error. The session also remembers that
  // error, which matters when the connection drops below.
  EXPECT_EQ(next_of<event::Warning>().message,
            "openai error: rate limited: invalid_request_error/rate_limit_exceeded: Too fast");

  // The connection drops: the error event decides the failure.
  peer->drop();
  EXPECT_EQ(next_of<event::SourceText>().text, "Wie");
  auto final_target = next_of<event::TargetText>();
  EXPECT_TRUE(final_target.is_final);
  EXPECT_EQ(final_target.text, "Hello");
  // Both items end, in index order: 0 holds the translated first sentence, 1 holds Wie, which got
  // a source text but no translation.
  EXPECT_EQ(std::get<event::ItemDone>(*next_event()).item_id.back(), '0');
  EXPECT_EQ(std::get<event::ItemDone>(*next_event()).item_id.back(), '1');
  // Without the earlier error event a drop would have no such cause to report. The remembered one
  // gives the kind and message of Failed, and its display text becomes the reason in Closed.
  const ProviderError expected{K::RateLimited, "invalid_request_error/rate_limit_exceeded: Too fast"};
  EXPECT_EQ(next_of<event::Failed>().error, expected);
  EXPECT_EQ(next_of<event::Closed>().reason, expected.display());
  EXPECT_TRUE(no_event());
}

// A requested close has to flush queued audio, send session.close, wait for session.closed and
// then close the socket, with Closed as the last event and no Failed.
TEST_F(OpenAiSession, OrderlyCloseSendsTheRestAndEndsWithoutFailure) {
  LogCapture log("velm_providers::openai::session");
  SessionRequest request;
  request.target = Language::de;
  request.speak = false;
  auto peer = open(request, kUpdateThemDe);
  ASSERT_TRUE(peer);
  next_of<event::Started>();
  peer->send_text(R"({"type":"session.output_transcript.delta","delta":"Guten Tag"})");
  next_of<event::TargetText>();
  peer->send_text(R"({"type":"session.output_audio.delta","delta":")" + pcm_b64(480) + R"("})");

  // Both buffers and the Close are queued before settle, so the session meets them together. Close
  // comes over a separate channel and must still not overtake the audio.
  ASSERT_TRUE(session->uplink.try_send(UplinkAudio(9000, 'c')));
  ASSERT_TRUE(session->uplink.try_send(UplinkAudio(1001, 'd')));
  ASSERT_TRUE(session->control.try_send(control::Close{}));
  vr.settle();
  // Every queued byte goes out (the odd one dropped), padded to 200 ms.
  EXPECT_EQ(next_append(peer), std::string(9000, 'c') + std::string(600, 'd'));
  // 9000 and 1001 make 10001 bytes. Half a sample cannot be sent, so 10000 remain: 9600 in the
  // first chunk and 400 here, padded with 9200 zeros.
  EXPECT_EQ(next_append(peer), std::string(400, 'd') + std::string(9200, '\0'));
  EXPECT_EQ(peer->next_text(), R"({"type":"session.close"})");
  peer->send_text(R"({"type":"session.closed"})");
  auto final_target = next_of<event::TargetText>();  // speak is off: no Audio came
  EXPECT_TRUE(final_target.is_final);
  next_of<event::ItemDone>();
  EXPECT_EQ(next_of<event::Closed>().reason, "closed");
  auto close = peer->next();
  ASSERT_TRUE(close);
  // The client closes the WebSocket itself once the server has confirmed, using the normal code
  // 1000.
  EXPECT_EQ(close->type, Received::Type::Close);
  EXPECT_EQ(close->close_code, 1000);
  EXPECT_EQ(close->close_reason, "client closed");
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "session closed provider=\"openai\""), lines.end());
}

TEST_F(OpenAiSession, NoSessionClosedWithinTheDrainWindow) {
  LogCapture log("velm_providers::openai::session");
  auto peer = open(to(Language::de), kUpdateThemDe);
  ASSERT_TRUE(peer);
  next_of<event::Started>();
  // Replacing the sender ends the uplink without any Close control, and this alone has to trigger
  // session.close.
  session->uplink = runtime::Sender<UplinkAudio>();  // the engine lets go of the uplink
  vr.settle();
  EXPECT_EQ(peer->next_text(), R"({"type":"session.close"})");
  // The uplink tells the reader once its write has completed; that write
  // ran on a runtime thread, which settling waits for.
  vr.settle();
  // The drain window is 500 ms and starts once session.close has been written. 499 ms leave the
  // session waiting, and one more ends it.
  vr.advance(499ms);
  EXPECT_TRUE(no_event());
  vr.advance(1ms);
  // A server that does not confirm is not an error for the caller: the reason is the same as after
  // an orderly close, and only the log line tells the two apart.
  EXPECT_EQ(next_of<event::Closed>().reason, "closed");
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "no session.closed within the drain window provider=\"openai\""),
            lines.end());
}

// Code 1000 is a normal close, but the client had not asked for one, so it is reported as Failed
// with SessionEnded before Closed.
TEST_F(OpenAiSession, ServerCloseIsAFailure) {
  auto peer = open(to(Language::de), kUpdateThemDe);
  ASSERT_TRUE(peer);
  next_of<event::Started>();
  peer->close(1000, "bye");
  const ProviderError expected{K::SessionEnded, "close code 1000: bye"};
  EXPECT_EQ(next_of<event::Failed>().error, expected);
  EXPECT_EQ(next_of<event::Closed>().reason, "session ended by provider: close code 1000: bye");
}

// Refused pairs, a missing key and an unusable key must all be found before a socket is opened,
// which the connection count at the end confirms.
TEST_F(OpenAiSession, ConnectFailsBeforeTheNetworkOnBadInput) {
  SessionRequest request = to(Language::th);
  auto refused = vr.start(provider(creds())->connect(request));
  EXPECT_EQ(vr.wait(refused).error(), (ProviderError{K::Unsupported, "openai cannot translate None into th"}));
  request = to(Language::en, Language::en);
  refused = vr.start(provider(creds())->connect(request));
  EXPECT_EQ(vr.wait(refused).error().message, R"(openai cannot translate Some("en") into en)");
  refused = vr.start(provider({{"baseUrl", "http://127.0.0.1:1"}})->connect(SessionRequest{}));
  // For NotConfigured the message is just the name of the missing credential field.
  EXPECT_EQ(vr.wait(refused).error(), (ProviderError{K::NotConfigured, "apiKey"}));
  // The key goes into the authorization header, where a line break is not allowed, so it is
  // reported as Auth instead of being sent.
  EXPECT_EQ(vr.wait(refused = vr.start(provider({{"apiKey", "a\nb"}})->connect(SessionRequest{}))).error(),
            (ProviderError{K::Auth, "the API key contains invalid characters"}));
  EXPECT_EQ(server.tcp_connections(), 0);
}

// Faults that a running session would turn into a warning, such as unparseable text, make connect
// fail during the handshake. Each case uses a connection of its own.
TEST_F(OpenAiSession, HandshakeFailures) {
  const struct {
    // The words close and drop are commands for the loop below; any other entry is sent to the
    // client as it stands.
    std::vector<std::string> script;  // server messages after accepting; "close" closes with 1008
    ProviderError error;
  } cases[] = {
      {{R"({"type":"error","error":{"type":"invalid_request_error","code":"invalid_api_key","message":"no"}})"},
       {K::Auth, "invalid_request_error/invalid_api_key: no"}},
      {{"close"}, {K::Protocol, "close code 1008: policy"}},
      {{"]"}, {K::Protocol, "unparseable handshake event: "}},
      {{"drop"}, {K::Network, "connection closed during handshake"}},
  };
  for (const auto& c : cases) {
    auto pending = start(to(Language::de));
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    for (const auto& m : c.script) {
      if (m == "close") {
        peer->close(1008, "policy");
      } else if (m == "drop") {
        peer->drop();
      } else {
        peer->send_text(m);
      }
    }
    auto result = vr.wait(pending);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.error.kind);
    // Compared by prefix because the parse error for the stray bracket continues with details.
    EXPECT_TRUE(result.error().message.starts_with(c.error.message)) << result.error().message;
  }
}

TEST_F(OpenAiSession, HandshakeSkipsEarlyEventsAndTimesOut) {
  auto pending = start(to(Language::de));
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  // An updated event that arrives before created must neither fail the handshake nor complete it;
  // the client still waits for created before it sends its update.
  peer->send_text(R"({"type":"session.updated","session":{}})");  // before created: skipped
  peer->send_text(R"({"type":"session.created","session":{}})");
  EXPECT_EQ(peer->next_text(), kUpdateThemDe);
  vr.advance(9999ms);
  // This wait uses real time, giving the runtime's threads 20 ms to finish the future wrongly. The
  // handshake limit is 10 s of virtual time, so at 9999 ms it must still be pending.
  EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);
  vr.advance(1ms);
  EXPECT_EQ(vr.wait(pending).error(), (ProviderError{K::Network, "handshake timed out"}));
}

}  // namespace
}  // namespace velm::providers
