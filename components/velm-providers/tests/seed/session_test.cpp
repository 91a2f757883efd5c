/*
 * Drives the Seed provider through whole sessions against a scripted loopback server and checks
 * both the bytes the client puts on the wire and the events it hands out. The client runs on a
 * virtual clock that the tests move, while the server works in real time, so the helpers alternate
 * between settling the runtime and waiting briefly. A start returns a future, so one thread can
 * answer the handshake as the server before it waits for the session. Failures are tabled as a
 * server action with the exact error or events it must lead to.
 */
#include <gtest/gtest.h>


#include "seed/provider.h"
#include "seed/session.h"
#include "seed_server.h"
#include "test_support.h"

namespace velm::providers::seed {
namespace {

using namespace std::chrono_literals;
using providers::testing::LogCapture;
using providers::testing::VirtualRuntime;
using seed_loopback::Peer;
using seed_loopback::SeedServer;
using K = ProviderErrorKind;
namespace oracle = velm::seed_oracle;

// The speaker a speech session must ask for when the request names none, as in meeting_speech.
constexpr std::string_view kDefaultVoice = "zh_female_vv_uranus_bigtts";

// The glossary holds the awkward cases: a term with blanks around it, which must arrive trimmed,
// and a blank term, which must not arrive at all.
SessionRequest meeting_speech() {
  SessionRequest r;
  r.side = StreamSide::them;
  r.speak = true;
  r.source = Language::en;
  r.target = Language::zh;
  r.glossary_terms = {{" API ", "接口"}, {"  ", "x"}};
  return r;
}

// With speak and source left at their defaults this takes the text-only branch of expected_start.
SessionRequest mic_text() {
  SessionRequest r;
  r.side = StreamSide::me;
  r.target = Language::en;  // source detected by the service
  return r;
}

// The StartSession libprotobuf writes for the same session.
std::string expected_start(const std::string& session_id, const SessionRequest& r) {
  oracle::TranslateRequest m;
  m.mutable_request_meta()->set_session_id(session_id);
  m.set_event(100);
  oracle::AudioSpec& source = *m.mutable_source_audio();
  source.set_format("wav");
  source.set_codec("raw");
  source.set_rate(16000);
  source.set_bits(16);
  source.set_channel(1);
  oracle::RequestParams& params = *m.mutable_request();
  // Only r.speak is read from the request. The other values are written out for meeting_speech and
  // mic_text, so a test with other languages or another glossary needs its own expectation here.
  if (r.speak) {
    m.mutable_target_audio()->set_format("pcm");
    m.mutable_target_audio()->set_rate(24000);
    params.set_mode("s2s");
    params.set_source_language("en");
    params.set_target_language("zh");
    params.set_speaker_id(std::string(kDefaultVoice));
    params.set_speech_hint(20);
    // The trimmed term is expected twice, as a hot word and as the key of a term pair.
    params.mutable_corpus()->add_hot_words("API");
    (*params.mutable_corpus()->mutable_term_pairs())["API"] = "接口";
  } else {
    params.set_mode("s2t");
    params.set_source_language("zhen");
    params.set_target_language("zhen");
    params.set_auto_detect(true);
  }
  return seed_loopback::deterministic_bytes(m);
}

// Bytes counting up from `from` and wrapping after 255, so that a shifted, lost or repeated
// stretch of audio shows in a comparison.
UplinkAudio ramp(std::size_t bytes, std::uint8_t from) {
  UplinkAudio out(bytes);
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

// A version-4 UUID in lower-case hyphenated form.
bool uuid_v4(std::string_view id) {
  // The length is checked first because the two index reads after it rely on it. Position 14 holds
  // the version digit, position 19 the variant.
  if (id.size() != 36 || id[14] != '4' || std::string_view("89ab").find(id[19]) == std::string_view::npos) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Compares both ways: a hyphen missing from its place and a hyphen anywhere else are both
    // refused.
    if (dash != (id[i] == '-')) return false;
    if (!dash && std::string_view("0123456789abcdef").find(id[i]) == std::string_view::npos) return false;
  }
  return true;
}

// Holds one server, one virtual runtime and the session under test. Tests that care about the
// handshake call start and play the server themselves; open does it for those that only need a
// running session.
class SeedSession : public ::testing::Test {
 protected:
  // The appId is there to be passed over: with an apiKey present, the speech test expects no app
  // header.
  ProviderCredentials creds() { return {{"apiKey", "sk-seed"}, {"appId", "ignored"}, {"baseUrl", server.url()}}; }
  std::future<std::expected<ProviderSession, ProviderError>> start(const SessionRequest& request,
                                                                   std::optional<ProviderCredentials> c = {}) {
    auto built = build_seed_provider(c ? *c : creds(), NetConfig{});
    EXPECT_TRUE(built.has_value());
    return vr.start((*built)->connect(request));
  }
  // Plays the server's side of the handshake.
  std::optional<Peer> open(const SessionRequest& request) {
    auto pending = start(request);
    // The server has to answer before the wait below, since the connect finishes only once
    // SessionStarted has arrived.
    auto peer = server.accept_started();
    EXPECT_TRUE(peer);
    auto opened = vr.wait(pending);
    EXPECT_TRUE(opened.has_value()) << opened.error();
    // A test that opens sessions in a loop replaces the previous one here.
    if (opened) session.emplace(std::move(*opened));
    return peer;
  }
  // The next event; the real-time limit only bounds a hang.
  std::optional<ProviderEvent> next_event(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The channel is tried before the clock is looked at, so an event that is already there is
      // returned even at the limit. A closed channel looks like an empty one here and also runs
      // out the limit.
      if (auto e = session->events.try_recv()) return std::move(*e);
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      vr.settle();
      std::this_thread::sleep_for(1ms);  // the loopback server's thread writes the wire
    }
  }
  template <class E>
  E next_of() {
    // Takes exactly one event and skips none, so an unexpected event in between fails the test. On
    // a mismatch the check is recorded and a default E returned, which lets the caller go on; 99
    // is printed when there was no event at all.
    auto e = next_event();
    EXPECT_TRUE(e && std::holds_alternative<E>(*e)) << (e ? e->index() : 99);
    return e && std::holds_alternative<E>(*e) ? std::get<E>(std::move(*e)) : E{};
  }
  // Whether the next request is an AudioFrame carrying exactly `audio`.
  bool frame_is(Peer& peer, std::string_view audio) { return next_frame(peer) == audio; }
  // The audio of the next request, which must be an AudioFrame of one frame
  // and nothing else.
  std::string next_frame(Peer& peer) {
    // Lets the client's tasks run on the virtual runtime, so that audio queued by the test gets
    // sent before the blocking wait for it.
    vr.settle();
    auto request = peer.expect(kAudioFrame);
    // Shorter than a frame, so it cannot equal the audio a caller compares it with.
    if (!request) return "<none>";
    const oracle::TranslateRequest& m = request->message;
    // The test must have stored session_id from the StartSession request before it reads frames;
    // open does not do that.
    EXPECT_EQ(m.request_meta().session_id(), session_id);
    EXPECT_FALSE(m.has_request() || m.has_target_audio());
    const oracle::AudioSpec& a = m.source_audio();
    EXPECT_TRUE(a.format().empty() && a.codec().empty() && a.rate() == 0 && a.bits() == 0 && a.channel() == 0);
    EXPECT_EQ(a.binary_data().size(), kFrameBytes);
    return a.binary_data();
  }

  // Members are destroyed from the last to the first: the session goes before the runtime it runs
  // on, and the server goes after both.
  SeedServer server;
  VirtualRuntime vr;
  std::optional<ProviderSession> session;
  std::string session_id;
};

// One long session, because the steps build on each other: audio left over from one step is padded
// in the next, and item numbers keep counting.
TEST_F(SeedSession, SpeechSessionFramesAudioAndNormalisesTheService) {
  auto pending = start(meeting_speech());
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  const auto& headers = peer->upgrade().headers;
  EXPECT_EQ(peer->upgrade().target, "/api/v4/ast/v2/translate");
  EXPECT_EQ(headers.at("x-api-key"), "sk-seed");
  EXPECT_FALSE(headers.contains("x-api-app-id"));
  EXPECT_EQ(headers.at("x-api-resource-id"), "volc.service_type.10053");
  EXPECT_TRUE(uuid_v4(headers.at("x-api-connect-id")));

  auto start_request = peer->expect(kStartSession);
  ASSERT_TRUE(start_request);
  session_id = start_request->message.request_meta().session_id();
  EXPECT_TRUE(uuid_v4(session_id));
  // The connection and the session are identified separately, so one UUID used for both would be
  // an error.
  EXPECT_NE(session_id, headers.at("x-api-connect-id"));
  // Comparing whole messages also catches fields that should not have been sent.
  EXPECT_EQ(start_request->bytes, expected_start(session_id, meeting_speech()));
  peer->send_event(kSessionStarted);
  auto opened = vr.wait(pending);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  session.emplace(std::move(*opened));
  EXPECT_EQ(next_of<event::Started>().session_id, session_id);

  // Four 20 ms buffers make one frame; a 6000-byte buffer two, with 880
  // bytes left waiting.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(session->uplink.try_send(ramp(640, static_cast<std::uint8_t>(i * 128))));
  // 640 modulo 256 is 128, so with starts of 0, 128, 0 and 128 the four buffers run on as a single
  // ramp of 2560 bytes, and an error at a seam is visible.
  std::string expected;
  for (int i = 0; i < 4; ++i) {
    const UplinkAudio part = ramp(640, static_cast<std::uint8_t>(i * 128));
    expected.append(part.begin(), part.end());
  }
  EXPECT_TRUE(frame_is(*peer, expected));
  const UplinkAudio big = ramp(6000, 7);
  ASSERT_TRUE(session->uplink.try_send(big));
  EXPECT_TRUE(frame_is(*peer, std::string(big.begin(), big.begin() + 2560)));
  EXPECT_TRUE(frame_is(*peer, std::string(big.begin() + 2560, big.begin() + 5120)));
  EXPECT_FALSE(peer->next_request(50ms));  // 880 bytes wait for more

  // A commit pads the remainder to a frame, then 13 frames of silence.
  ASSERT_TRUE(session->control.try_send(control::Flush{}));
  std::string padded(big.begin() + 5120, big.end());
  // The 880 waiting bytes are followed by 1680 zero bytes to fill the frame of 2560.
  padded.resize(kFrameBytes, '\0');
  EXPECT_TRUE(frame_is(*peer, padded));
  for (std::size_t i = 0; i < kCommitFrames; ++i) EXPECT_TRUE(frame_is(*peer, std::string(kFrameBytes, '\0')));

  // A glossary update sends the corpus again with the session's mode.
  ASSERT_TRUE(session->control.try_send(control::UpdateGlossary{{{"GPU", std::nullopt}}}));
  vr.settle();
  auto update = peer->expect(kUpdateCorpus);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->message.request().mode(), "s2s");
  // A term without a translation is paired with itself.
  EXPECT_EQ(update->message.request().corpus().term_pairs().at("GPU"), "GPU");

  // The service's sentence: subtitles, then speech tagged with the item.
  oracle::TranslateResponse piece;
  piece.set_event(kSourceTextDelta);
  piece.set_text("Hello");
  piece.set_speaker_id("spk-1");
  peer->send(piece);
  // The language comes from the session's request, as the response names none, and seed-1 is the
  // client's own number for the first sentence.
  const auto source = next_of<event::SourceText>();
  EXPECT_EQ(source, (event::SourceText{Language::en, false, "spk-1", "seed-1", "Hello"}));
  peer->send_event(kSourceTextEnd, "Hello there");
  // This event carries no speaker; the target text below must still say spk-1, so the client has
  // to remember it for the item.
  EXPECT_TRUE(next_of<event::SourceText>().is_final);
  peer->send_event(kTargetTextStart);
  peer->send_event(kTargetTextEnd, "你好");
  // The target start must not produce an event of its own, as next_of would meet it here first.
  EXPECT_EQ(next_of<event::TargetText>(), (event::TargetText{true, "spk-1", "seed-1", "你好"}));
  EXPECT_EQ(next_of<event::ItemDone>().item_id, "seed-1");
  const float half = 0.5f;
  // The voice arrives as 32-bit floats and leaves as 16-bit little-endian samples: 0.5 times 32768
  // is 16384, or 0x4000, which gives the bytes 00 40.
  std::string f32(reinterpret_cast<const char*>(&half), 4);
  peer->send_voice(kVoiceStart, f32 + f32);
  const auto audio = next_of<event::Audio>();
  // Speech may come after the sentence's ItemDone and still belongs to that item.
  EXPECT_EQ(audio.item_id, "seed-1");
  EXPECT_EQ(audio.pcm, (std::vector<std::uint8_t>{0x00, 0x40, 0x00, 0x40}));

  // Text and undecodable frames mid-session are skipped.
  peer->connection().send_text("hello?");
  peer->connection().send_binary("\x0e");
  // A valid event right after the two bad frames shows that they neither ended the session nor
  // produced events.
  peer->send_event(kSourceTextDelta, "Next");
  EXPECT_EQ(next_of<event::SourceText>().text, "Next");

  // Finish: the remainder padded, EndSession, the service completes. The
  // frame shows that the buffer was taken before the finish is sent.
  const UplinkAudio more = ramp(kFrameBytes + 100, 1);
  ASSERT_TRUE(session->uplink.try_send(more));
  EXPECT_TRUE(frame_is(*peer, std::string(more.begin(), more.begin() + kFrameBytes)));
  ASSERT_TRUE(session->control.try_send(control::Close{}));
  std::string tail(more.begin() + kFrameBytes, more.end());
  tail.resize(kFrameBytes, '\0');
  EXPECT_TRUE(frame_is(*peer, tail));
  // No frames of silence come between the padded remainder and EndSession, unlike after a Flush.
  auto end = peer->expect(kEndSession);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->bytes, "\x0a\x26\x32\x24" + session_id + "\x10\x66");
  peer->send_event(kSessionComplete);
  // The sentence begun with "Next" was never ended by the service, so completion has to finish it
  // as seed-2 before the session closes.
  EXPECT_EQ(next_of<event::ItemDone>().item_id, "seed-2");
  EXPECT_EQ(next_of<event::Closed>().reason, "session finished");
  vr.settle();
  // After the Closed event the client also closes the WebSocket itself.
  auto close = peer->connection().next();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->type, loopback::Received::Type::Close);
}

// Covers the other kind of credentials, where the appId goes out in two headers and no API key is
// sent, together with the text-only start request.
TEST_F(SeedSession, TextOnlySessionWithAppCredentials) {
  ProviderCredentials app{{"appId", "app-1"}, {"accessToken", "tok"}, {"baseUrl", server.url()}};
  auto pending = start(mic_text(), app);
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  const auto& headers = peer->upgrade().headers;
  EXPECT_EQ(headers.at("x-api-app-id"), "app-1");
  EXPECT_EQ(headers.at("x-api-app-key"), "app-1");
  EXPECT_EQ(headers.at("x-api-access-key"), "tok");
  EXPECT_FALSE(headers.contains("x-api-key"));
  auto start_request = peer->expect(kStartSession);
  ASSERT_TRUE(start_request);
  session_id = start_request->message.request_meta().session_id();
  EXPECT_EQ(start_request->bytes, expected_start(session_id, mic_text()));
  // Events before SessionStarted are passed over.
  peer->send_event(kUsageReport);
  peer->send_event(kSessionStarted);
  auto opened = vr.wait(pending);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  session.emplace(std::move(*opened));
  next_of<event::Started>();

  // Closing the uplink alone ends nothing; a finish the service does not
  // answer ends after the 1.2 s grace.
  session->uplink = runtime::Sender<UplinkAudio>();
  ASSERT_TRUE(session->control.try_send(control::Close{}));
  ASSERT_TRUE(peer->expect(kEndSession));
  auto waited = 0ms;
  for (;;) {
    auto e = session->events.try_recv();
    if (e) {
      // The first event must already be Closed: running out of the grace period is not reported as
      // a failure.
      ASSERT_TRUE(std::holds_alternative<event::Closed>(*e)) << e->index();
      EXPECT_EQ(std::get<event::Closed>(*e).reason, "closed by client");
      break;
    }
    // Bounds the loop in virtual time, should the session never end.
    ASSERT_LT(waited, 5s);
    vr.advance(100ms);
    waited += 100ms;
  }
  // Only the lower bound is strict, because the runtime may notice the passed deadline some steps
  // later.
  EXPECT_GE(waited, 1200ms);
}

// One half of the app credentials is not enough, and the error's message is the bare name of the
// absent key.
TEST_F(SeedSession, MissingCredentialsFailBeforeDialling) {
  const std::pair<ProviderCredentials, std::string_view> cases[] = {
      {{{"accessToken", "t"}}, "appId"},
      {{{"appId", "a"}}, "accessToken"},
  };
  for (const auto& [c, missing] : cases) {
    auto pending = start(mic_text(), c);
    EXPECT_EQ(vr.wait(pending).error(), (ProviderError{K::NotConfigured, std::string(missing)}));
  }
  EXPECT_EQ(server.raw().tcp_connections(), 0);
}

TEST_F(SeedSession, RefusedUpgradesAreSorted) {
  struct Case {
    unsigned status;
    std::string body;
    ProviderError error;
  };
  // The status alone does not decide: of the two 400 answers, the one that mentions an app key
  // counts as a credentials error. The first case also shows that blanks and line ends around the
  // body are trimmed.
  const Case cases[] = {
      {403, "  denied \r\n", {K::Auth, "seed rejected the credentials: denied"}},
      {401, "", {K::Auth, "seed rejected the credentials: "}},
      {429, "slow down", {K::RateLimited, "slow down"}},
      {503, "busy", {K::Network, "seed http 503: busy"}},
      {400, "bad APP KEY", {K::Auth, "seed http 400: bad APP KEY"}},
      {400, "bad request", {K::Protocol, "seed http 400: bad request"}},
      {404, "", {K::Protocol, "seed http 404: "}},
  };
  for (const Case& c : cases) {
    // Set up before the start, so that the refusal is in place when the client dials.
    server.raw().reject_next(c.status, c.body);
    auto pending = start(mic_text());
    EXPECT_EQ(vr.wait(pending).error(), c.error) << c.status;
  }
}

TEST_F(SeedSession, HandshakeFailures) {
  struct Case {
    std::function<void(Peer&)> answer;
    ProviderError error;
  };
  // Each case fails at a different layer: a failure response, a wrong or broken frame, a close, a
  // dropped connection. A status of 0 can still be sorted by its message, as "Quota exceeded" is,
  // and a quoted text frame is cut from 250 to 200 characters.
  const Case cases[] = {
      {[](Peer& p) { p.send_status(kSessionFailed, 11200, "who are you"); }, {K::Auth, "seed status 11200: who are you"}},
      {[](Peer& p) { p.send_status(kConnectionFailed, 0, "Quota exceeded"); },
       {K::RateLimited, "seed status 0: Quota exceeded"}},
      {[](Peer& p) { p.send_event(kSessionCanceled); }, {K::Protocol, "seed status 0: "}},
      {[](Peer& p) { p.connection().send_text(std::string(250, 'x')); },
       {K::Protocol, "unexpected text frame during handshake: " + std::string(200, 'x')}},
      {[](Peer& p) { p.connection().send_binary("\x22\x05"); },
       {K::Protocol, "undecodable response: TranslateResponse field 4: length runs past the end"}},
      {[](Peer& p) { p.connection().close(4001, "bye"); }, {K::Network, "connection closed during handshake: 4001 bye"}},
      {[](Peer& p) { p.connection().drop(); }, {K::Network, "connection closed before SessionStarted"}},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so that a line logged by an earlier one cannot satisfy the
    // check below.
    LogCapture log("velm_providers::seed");
    auto pending = start(mic_text());
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    // Reading the start request first places the failure after the upgrade, while the client waits
    // for SessionStarted.
    ASSERT_TRUE(peer->expect(kStartSession));
    c.answer(*peer);
    EXPECT_EQ(vr.wait(pending).error(), c.error);
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("session start failed"); }));
  }
}

TEST_F(SeedSession, SilentServerTimesOutAndIsClosed) {
  auto pending = start(mic_text());
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->expect(kStartSession));
  // The deadline runs from the send's completion, which a runtime thread
  // reaches on its own; move time on in steps until the start answers.
  auto waited = 0ms;
  // The 1 ms is real time for the runtime's threads; the 250 ms steps below are virtual. A
  // deadline of 10 s thus takes at least 40 steps.
  while (pending.wait_for(1ms) != std::future_status::ready) {
    ASSERT_LT(waited, 20s);
    vr.advance(250ms);
    waited += 250ms;
  }
  EXPECT_GE(waited, 10s);
  EXPECT_EQ(vr.wait(pending).error(), (ProviderError{K::Network, "timed out waiting for SessionStarted"}));
  auto close = peer->connection().next();
  ASSERT_TRUE(close);
  // Rules out another request but leaves open how the connection ends.
  EXPECT_NE(close->type, loopback::Received::Type::Binary);
}

// Checks that an end from the server's side gives a Failed event with the cause and then a Closed
// event, in that order.
TEST_F(SeedSession, ServerEndsAreReported) {
  struct Case {
    std::function<void(Peer&)> end;
    std::vector<ProviderEvent> last;
  };
  const Case cases[] = {
      {[](Peer& p) { p.send_status(kSessionFailed, 55000010, "internal"); },
       {event::Failed{{K::Network, "seed status 55000010: internal"}}, event::Closed{"session failed"}}},
      {[](Peer& p) { p.connection().close(1011, "oops"); },
       {event::Failed{{K::SessionEnded, "server closed the connection: 1011 oops"}}, event::Closed{"closed by server"}}},
      {[](Peer& p) { p.connection().drop(); },
       {event::Failed{{K::Network, "connection closed"}}, event::Closed{"connection closed"}}},
  };
  for (const Case& c : cases) {
    auto peer = open(mic_text());
    ASSERT_TRUE(peer);
    // Takes the opening event out of the way, so that the list in c.last lines up with what
    // follows.
    next_of<event::Started>();
    c.end(*peer);
    for (const ProviderEvent& expected : c.last) {
      auto got = next_event();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, expected);
    }
    // The channel ends once the task has let go of it.
    while (session->events.try_recv().error() != runtime::RecvError::closed) vr.settle();
  }
}

}  // namespace
}  // namespace velm::providers::seed
