#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fmt/format.h>

#include "test_support.h"
#include "gemini/provider.h"
#include "kit/base64.h"
#include "ws_server.h"

namespace velm::providers {
namespace {

using namespace std::chrono_literals;
using loopback::Received;
using loopback::Server;
using testing::LogCapture;
using testing::VirtualRuntime;
using K = ProviderErrorKind;

constexpr std::string_view kKey = "s3cret key&x";
constexpr std::string_view kSetupComplete = R"({"setupComplete":{}})";

// What the service received: either audio PCM or an end of stream.
struct Uplinked {
  bool stream_end = false;
  std::string pcm;
};

Uplinked decode_uplink(const std::string& text) {
  const auto value = boost::json::parse(text);
  const auto& input = value.at("realtimeInput").as_object();
  if (input.contains("audioStreamEnd")) return {true, {}};
  EXPECT_EQ(input.at("audio").at("mimeType").as_string(), "audio/pcm;rate=16000");
  auto pcm = base64_decode(std::string(input.at("audio").at("data").as_string()));
  EXPECT_TRUE(pcm);
  return {false, pcm.value_or("")};
}

// Distinct bytes, so that a lost or repeated piece shows.
UplinkAudio pcm_bytes(std::size_t size, std::size_t offset) {
  UplinkAudio out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((offset + i) * 7 % 251);
  return out;
}

std::string as_text(const UplinkAudio& pcm) { return std::string(pcm.begin(), pcm.end()); }

class GeminiSession : public ::testing::Test {
 protected:
  std::shared_ptr<Provider> provider(std::string base_url) {
    ProviderCredentials credentials{{"apiKey", std::string(kKey)}, {"baseUrl", std::move(base_url)}};
    return std::make_shared<GeminiProvider>(std::move(credentials), NetConfig{});
  }

  SessionRequest request(StreamSide side = StreamSide::them) {
    SessionRequest r;
    r.side = side;
    r.speak = true;
    r.source = Language::ja;
    r.target = Language::en;
    return r;
  }

  // Connects, answers the extended set-up, and gives the service's end.
  std::shared_ptr<loopback::Connection> open() {
    auto connecting = vr.start(provider(server.url("/ws/live"))->connect(request()));
    auto peer = server.accept();
    EXPECT_TRUE(peer);
    if (!peer) return nullptr;
    setup_text = peer->next_text().value_or("");
    peer->send_text(kSetupComplete);
    auto opened = vr.wait(connecting);
    EXPECT_TRUE(opened.has_value()) << opened.error();
    if (opened) session = std::move(*opened);
    return peer;
  }

  // Collects events until `count` have come (settling virtual time); a
  // limit, where given, is only for showing that none came. The loop waits
  // for the loopback server's thread (a resumed connection's handshake).
  std::vector<ProviderEvent> events(std::size_t count, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    std::vector<ProviderEvent> out;
    const auto end = std::chrono::steady_clock::now() + limit.value_or(0ms);
    while (out.size() < count && (!limit || std::chrono::steady_clock::now() < end)) {
      if (auto e = session->events.try_recv()) {
        out.push_back(std::move(*e));
      } else {
        vr.settle();
        std::this_thread::sleep_for(1ms);  // the loopback server's thread
      }
    }
    return out;
  }

  // Every event until the channel ends.
  std::vector<ProviderEvent> remaining_events() {
    std::vector<ProviderEvent> out;
    for (;;) {
      auto e = session->events.try_recv();
      if (e) {
        out.push_back(std::move(*e));
      } else if (e.error() == runtime::RecvError::closed) {
        return out;
      } else {
        vr.settle();
        std::this_thread::sleep_for(1ms);  // the loopback server's thread
      }
    }
  }

  void send_audio(const UplinkAudio& pcm) { ASSERT_TRUE(session->uplink.try_send(pcm).has_value()); }

  // Reads uplink messages until `bytes` of PCM have come (ends of stream
  // are counted in `ends`).
  std::string read_pcm(loopback::Connection& peer, std::size_t bytes, int* ends = nullptr) {
    std::string pcm;
    while (pcm.size() < bytes) {
      auto text = peer.next_text();
      if (!text) {
        ADD_FAILURE() << "no audio after " << pcm.size() << " bytes";
        break;
      }
      Uplinked u = decode_uplink(*text);
      if (u.stream_end && ends) ++*ends;
      pcm += u.pcm;
    }
    return pcm;
  }

  VirtualRuntime vr;
  Server server;
  std::optional<ProviderSession> session;
  std::string setup_text;
};

TEST_F(GeminiSession, ConnectSendsKeyInQueryAndSetupByteForByte) {
  auto peer = open();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->request().target, "/ws/live?key=s3cret+key%26x");
  EXPECT_EQ(setup_text,
            R"({"setup":{"model":"models/gemini-3.5-live-translate-preview","generationConfig":{"responseModalities":["AUDIO"],)"
            R"("translationConfig":{"targetLanguageCode":"en","echoTargetLanguage":false}},)"
            R"("inputAudioTranscription":{"languageCodes":["ja"]},"outputAudioTranscription":{},)"
            R"("sessionResumption":{},"contextWindowCompression":{"slidingWindow":{}}}})");
  auto first = events(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], ProviderEvent(event::Started{}));
}

TEST_F(GeminiSession, UplinkChunksFlushAndIdleStreamEnd) {
  auto peer = open();
  ASSERT_TRUE(peer);
  const UplinkAudio a = pcm_bytes(2000, 0), b = pcm_bytes(3000, 2000);
  send_audio(a);
  send_audio(b);
  const std::string all = as_text(a) + as_text(b);
  auto chunk = peer->next_text();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(decode_uplink(*chunk).pcm, all.substr(0, 3200));
  // A flush sends the 1800 pending bytes as a shorter chunk, then the end.
  ASSERT_TRUE(session->control.try_send(control::Flush{}).has_value());
  auto rest = peer->next_text();
  ASSERT_TRUE(rest);
  EXPECT_EQ(decode_uplink(*rest).pcm, all.substr(3200));
  EXPECT_EQ(peer->next_text(), R"({"realtimeInput":{"audioStreamEnd":true}})");

  // One second without audio ends the stream again; the odd byte is dropped.
  // The whole chunk shows that the buffer was taken at this virtual instant.
  const UplinkAudio c = pcm_bytes(3200 + 641, 5000);
  send_audio(c);
  auto whole = peer->next_text();
  ASSERT_TRUE(whole);
  EXPECT_EQ(decode_uplink(*whole).pcm, as_text(c).substr(0, 3200));
  vr.advance(999ms);
  EXPECT_FALSE(peer->next(100ms)) << "stream ended before 1 s of idle";
  vr.advance(1ms);
  auto last = peer->next_text();
  ASSERT_TRUE(last);
  EXPECT_EQ(decode_uplink(*last).pcm, as_text(c).substr(3200, 640));
  EXPECT_EQ(peer->next_text(), R"({"realtimeInput":{"audioStreamEnd":true}})");
  // Without audio the idle timer is off.
  vr.advance(5s);
  EXPECT_FALSE(peer->next(100ms));
}

TEST_F(GeminiSession, ServerContentBecomesEvents) {
  auto peer = open();
  ASSERT_TRUE(peer);
  ASSERT_EQ(events(1).size(), 1u);  // Started
  const std::string audio_b64 = "AAECAw==";  // 4 bytes
  peer->send_text(
      R"({"usageMetadata":{"totalTokenCount":12},"serverContent":{"inputTranscription":{"text":"Hello.","languageCode":"ja-JP"},)"
      R"("outputTranscription":{"text":"Hola."},)"
      R"("modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm;rate=24000","data":")" +
      audio_b64 + R"("}},{"inlineData":{"mimeType":"audio/wav","data":"AAAA"}}]},"turnComplete":true}})");
  auto got = events(4);
  ASSERT_EQ(got.size(), 4u);
  const auto* source = std::get_if<event::SourceText>(&got[0]);
  ASSERT_TRUE(source);
  const std::string item = source->item_id;
  EXPECT_TRUE(item.starts_with("gemini-") && item.ends_with("-0")) << item;
  EXPECT_EQ(got[0], ProviderEvent(event::SourceText{Language::ja, false, std::nullopt, item, "Hello."}));
  EXPECT_EQ(got[1], ProviderEvent(event::TargetText{false, std::nullopt, item, "Hola."}));
  EXPECT_EQ(got[2], ProviderEvent(event::Audio{item, {0, 1, 2, 3}}));
  EXPECT_EQ(got[3], ProviderEvent(event::TargetText{true, std::nullopt, item, "Hola."}));

  // Another rate is warned about once and still forwarded; bad base64 warns.
  peer->send_text(
      R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm; rate=16000","data":"AAA="}},)"
      R"({"inlineData":{"mimeType":"audio/pcm;rate=16000","data":"AAA="}},{"inlineData":{"data":"**"}}]}}})");
  got = events(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], ProviderEvent(event::Warning{"gemini audio is audio/pcm; rate=16000, expected 24000 Hz"}));
  EXPECT_EQ(got[1], ProviderEvent(event::Audio{std::nullopt, {0, 0}}));
  EXPECT_EQ(got[2], ProviderEvent(event::Audio{std::nullopt, {0, 0}}));
  ASSERT_TRUE(std::holds_alternative<event::Warning>(got[3]));
  EXPECT_TRUE(std::get<event::Warning>(got[3]).message.starts_with("gemini audio chunk is not valid base64: "));

  // A translation without terminator waits for the short timer after turn end.
  peer->send_text(R"({"serverContent":{"outputTranscription":{"text":" Adios"},"generationComplete":true}})");
  got = events(1);
  ASSERT_EQ(got.size(), 1u);
  const std::string item1 = item.substr(0, item.size() - 1) + "1";
  EXPECT_EQ(got[0], ProviderEvent(event::TargetText{false, std::nullopt, item1, "Adios"}));
  peer->send_text("not json");
  got = events(1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<event::Warning>(got[0]));
  EXPECT_TRUE(std::get<event::Warning>(got[0]).message.starts_with("gemini sent an unparseable message: "));
  // 0.9 s on, both growing sentences are cut and the first pair is done.
  vr.advance(900ms);
  got = events(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], ProviderEvent(event::SourceText{Language::ja, true, std::nullopt, item, "Hello."}));
  EXPECT_EQ(got[1], ProviderEvent(event::TargetText{true, std::nullopt, item1, "Adios"}));
  EXPECT_EQ(got[2], ProviderEvent(event::ItemDone{item}));

  // Close: the input ends, the service stays silent, the session closes with
  // every open item made final.
  ASSERT_TRUE(session->control.try_send(control::Close{}).has_value());
  EXPECT_EQ(peer->next_text(), R"({"realtimeInput":{"audioStreamEnd":true}})");
  vr.advance(600ms);
  auto closing = remaining_events();
  ASSERT_EQ(closing.size(), 2u);
  EXPECT_EQ(closing[0], ProviderEvent(event::ItemDone{item1}));
  EXPECT_EQ(closing[1], ProviderEvent(event::Closed{"closed"}));
  auto close = peer->next();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->type, Received::Type::Close);
  EXPECT_EQ(close->close_code, 1000);
  EXPECT_EQ(close->close_reason, "client closed");
}

TEST_F(GeminiSession, GoAwayResumesWithHandleAndOldConnectionStillCounts) {
  LogCapture log("velm_providers::gemini::session");
  auto first = open();
  ASSERT_TRUE(first);
  ASSERT_EQ(events(1).size(), 1u);
  first->send_text(R"({"sessionResumptionUpdate":{"newHandle":"h-1","resumable":true}})");
  first->send_text(R"({"sessionResumptionUpdate":{"newHandle":"ignored","resumable":false}})");
  first->send_text(R"({"goAway":{"timeLeft":"5s"}})");
  auto second = server.accept();
  ASSERT_TRUE(second);
  const std::string resumed_setup = second->next_text().value_or("");
  EXPECT_NE(resumed_setup.find(R"("sessionResumption":{"handle":"h-1"})"), std::string::npos) << resumed_setup;
  second->send_text(kSetupComplete);
  // The uplink lets the old connection go with a normal close.
  auto close = first->next();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->type, Received::Type::Close);
  EXPECT_EQ(close->close_code, 1000);
  // New audio goes to the new connection.
  const UplinkAudio pcm = pcm_bytes(3200, 0);
  send_audio(pcm);
  auto chunk = second->next_text();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(decode_uplink(*chunk).pcm, as_text(pcm));
  bool logged = false;
  for (const auto& line : log.lines()) logged |= line.starts_with("goAway received") && line.find("time_left_ms=5000") != std::string::npos;
  EXPECT_TRUE(logged);
  // No event told the engine about any of it.
  EXPECT_TRUE(events(1, 100ms).empty());
}

TEST_F(GeminiSession, DroppedConnectionResumesAndReplaysBacklogWithoutLossOrRepeat) {
  auto first = open();
  ASSERT_TRUE(first);
  ASSERT_EQ(events(1).size(), 1u);
  first->send_text(R"({"sessionResumptionUpdate":{"newHandle":"h-2","resumable":true}})");
  std::string sent;
  std::size_t offset = 0;
  auto send_chunks = [&](int n) {
    for (int i = 0; i < n; ++i) {
      UplinkAudio pcm = pcm_bytes(3200, offset);
      offset += pcm.size();
      sent += as_text(pcm);
      send_audio(pcm);
    }
  };
  send_chunks(2);
  std::string received = read_pcm(*first, 6400);
  first->drop();
  auto second = server.accept();
  ASSERT_TRUE(second);
  EXPECT_NE(second->next_text().value_or("").find(R"("handle":"h-2")"), std::string::npos);
  // Audio that comes while the new connection is not yet set up waits.
  send_chunks(3);
  ASSERT_TRUE(session->control.try_send(control::Flush{}).has_value());
  EXPECT_FALSE(second->next(100ms));
  second->send_text(kSetupComplete);
  int ends = 0;
  received += read_pcm(*second, 9600, &ends);
  send_chunks(2);
  received += read_pcm(*second, 6400, &ends);
  EXPECT_EQ(received, sent);
  EXPECT_EQ(ends, 1);  // the buffered end of stream, replayed in its place
  EXPECT_TRUE(events(1, 100ms).empty()) << "the engine saw the reconnect";
}

TEST_F(GeminiSession, ResumeRetriesThenFails) {
  LogCapture log("velm_providers::gemini::session");
  // Waits until the failed attempt was handled, so that the retry's delay
  // starts before virtual time moves.
  auto wait_retries = [&](std::size_t count) {
    for (;;) {
      std::size_t n = 0;
      for (const auto& line : log.lines()) n += line.starts_with("resume failed; retrying");
      if (n >= count) return n;
      vr.settle();
      std::this_thread::sleep_for(1ms);  // the loopback server's thread answers the attempt
    }
  };
  auto first = open();
  ASSERT_TRUE(first);
  ASSERT_EQ(events(1).size(), 1u);
  first->send_text(R"({"sessionResumptionUpdate":{"newHandle":"h","resumable":true}})");
  first->send_text(R"({"serverContent":{"inputTranscription":{"text":"Hi"}}})");
  ASSERT_EQ(events(1).size(), 1u);
  server.reject_next(503, "");
  first->drop();
  // Attempt 1 at once, then 600 ms and 900 ms later. The unsupported answer
  // is retried like the others.
  auto wait_tcp = [&](int count) {
    while (server.tcp_connections() < count) {
      vr.settle();
      std::this_thread::sleep_for(1ms);  // the loopback server's thread accepts
    }
    return server.tcp_connections();
  };
  ASSERT_EQ(wait_retries(1), 1u);
  EXPECT_EQ(server.tcp_connections(), 2);
  server.reject_next(404, "model not found");
  vr.advance(599ms);
  std::this_thread::sleep_for(50ms);  // time for the server's thread to see a connection that must not come
  EXPECT_EQ(server.tcp_connections(), 2);
  vr.advance(1ms);
  ASSERT_EQ(wait_retries(2), 2u);
  EXPECT_EQ(server.tcp_connections(), 3);
  server.reject_next(503, "busy");
  vr.advance(899ms);
  std::this_thread::sleep_for(50ms);  // time for the server's thread to see a connection that must not come
  EXPECT_EQ(server.tcp_connections(), 3);
  vr.advance(1ms);
  ASSERT_EQ(wait_tcp(4), 4);
  auto closing = remaining_events();
  ASSERT_GE(closing.size(), 2u);
  const ProviderError error{K::Network, "HTTP 503: busy"};
  EXPECT_EQ(closing[closing.size() - 2], ProviderEvent(event::Failed{error}));
  EXPECT_EQ(closing.back(), ProviderEvent(event::Closed{error.display()}));
  EXPECT_EQ(std::get<event::SourceText>(closing.front()).text, "Hi");
}

TEST_F(GeminiSession, AuthDuringResumeEndsAtOnce) {
  auto first = open();
  ASSERT_TRUE(first);
  first->send_text(R"({"sessionResumptionUpdate":{"newHandle":"h","resumable":true}})");
  ASSERT_EQ(events(1).size(), 1u);
  vr.settle();  // the handle is read before the drop
  server.reject_next(401, " bad key\n");
  first->close(1011, "internal");
  auto closing = remaining_events();
  const ProviderError error{K::Auth, "HTTP 401: bad key"};
  ASSERT_EQ(closing.size(), 2u);
  EXPECT_EQ(closing[0], ProviderEvent(event::Failed{error}));
  EXPECT_EQ(closing[1], ProviderEvent(event::Closed{error.display()}));
  EXPECT_EQ(server.tcp_connections(), 2);
}

TEST_F(GeminiSession, RejectedExtendedSetupFallsBackToMinimalWhichEndsOnLoss) {
  LogCapture log("velm_providers::gemini");
  auto connecting = vr.start(provider(server.url("/ws/live"))->connect(request(StreamSide::me)));
  auto first = server.accept();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->next_text());
  first->close(1007, "invalid setup");
  auto second = server.accept();
  ASSERT_TRUE(second);
  const std::string minimal = second->next_text().value_or("");
  EXPECT_EQ(minimal.find("sessionResumption"), std::string::npos);
  EXPECT_NE(minimal.find(R"("echoTargetLanguage":true)"), std::string::npos);
  second->send_text(kSetupComplete);
  auto opened = vr.wait(connecting);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  session = std::move(*opened);
  bool warned = false;
  for (const auto& line : log.lines()) warned |= line.starts_with("extended setup rejected; retrying minimal setup");
  EXPECT_TRUE(warned);
  // Even with a handle, a minimal session cannot resume.
  second->send_text(R"({"sessionResumptionUpdate":{"newHandle":"h","resumable":true}})");
  second->send_text(R"({"goAway":{"timeLeft":"soon"}})");
  auto got = events(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], ProviderEvent(event::Started{}));
  EXPECT_EQ(got[1], ProviderEvent(event::Warning{"gemini rejected session resumption (protocol error: close code "
                                                 "1007: invalid setup); connection resets will end the session"}));
  EXPECT_EQ(got[2], ProviderEvent(event::Warning{"gemini will reset the connection soon and session resumption is "
                                                 "unavailable; the session will end"}));
  second->drop();
  auto closing = remaining_events();
  const ProviderError error{K::SessionEnded,
                            "gemini reset the connection (goAway) and session resumption is unavailable"};
  ASSERT_EQ(closing.size(), 2u);
  EXPECT_EQ(closing[0], ProviderEvent(event::Failed{error}));
  EXPECT_EQ(closing[1], ProviderEvent(event::Closed{error.display()}));
}

TEST_F(GeminiSession, ConnectFailuresNeverCarryTheKey) {
  // Auth is not retried with the minimal set-up.
  auto connecting = vr.start(provider(server.url("/ws/live"))->connect(request()));
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->next_text());
  peer->close(1008, "API key not valid");
  auto failed = vr.wait(connecting);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), (ProviderError{K::Auth, "close code 1008: API key not valid"}));
  EXPECT_EQ(server.tcp_connections(), 1);

  // A set-up timeout is not retried either.
  connecting = vr.start(provider(server.url("/ws/live"))->connect(request()));
  peer = server.accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->next_text());
  vr.advance(10s);
  failed = vr.wait(connecting);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), (ProviderError{K::Network, "setup timed out"}));
  EXPECT_EQ(server.tcp_connections(), 2);

  // Refused upgrades and unreachable endpoints: the key shows nowhere.
  server.reject_next(403, "denied");
  const std::string urls[] = {server.url("/ws/live"), "ws://127.0.0.1:1/ws", "wss://127.0.0.1:1/ws?x=1"};
  for (const auto& url : urls) {
    auto attempt = vr.start(provider(url)->connect(request()));
    auto result = vr.wait(attempt);
    ASSERT_FALSE(result.has_value()) << url;
    const std::string text = result.error().display();
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("key"), std::string::npos) << text;
  }
}

TEST(GeminiProviderChecks, ConnectRefusesBeforeAnyNetwork) {
  VirtualRuntime vr;
  const auto connect = [&](ProviderCredentials credentials, std::optional<Language> source, Language target) {
    GeminiProvider p(std::move(credentials), NetConfig{});
    SessionRequest r;
    r.source = source;
    r.target = target;
    auto f = vr.start(p.connect(r));
    return vr.wait(f);
  };
  const ProviderCredentials key{{"apiKey", "k"}};
  struct Case {
    ProviderCredentials credentials;
    std::optional<Language> source;
    Language target;
    ProviderError error;
  };
  const Case cases[] = {
      {key, std::nullopt, Language::yue, {K::Unsupported, "gemini cannot translate None into yue"}},
      {key, Language::yue, Language::en, {K::Unsupported, "gemini cannot translate Some(\"yue\") into en"}},
      {key, Language::en, Language::en, {K::Unsupported, "gemini cannot translate Some(\"en\") into en"}},
      {{}, Language::ja, Language::en, {K::NotConfigured, "apiKey"}},
      {{{"apiKey", "k"}, {"baseUrl", "https://example.com/ws"}},
       std::nullopt,
       Language::en,
       {K::Protocol, "the Gemini endpoint must be ws:// or wss://"}},
  };
  for (const auto& c : cases) {
    auto result = connect(c.credentials, c.source, c.target);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  auto bad = connect({{"apiKey", "k"}, {"baseUrl", "::not a url"}}, std::nullopt, Language::en);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message.starts_with("invalid Gemini endpoint URL: ")) << bad.error();

  GeminiProvider p({}, NetConfig{});
  EXPECT_TRUE(p.supports_pair(std::nullopt, Language::zh));
  EXPECT_FALSE(p.supports_pair(std::nullopt, Language::yue));
  EXPECT_FALSE(p.supports_pair(Language::yue, Language::en));
  EXPECT_FALSE(p.supports_pair(Language::de, Language::de));
  EXPECT_TRUE(p.supports_pair(Language::de, Language::en));
}

TEST(GeminiProviderChecks, EndpointCarriesFormEncodedKey) {
  EXPECT_EQ(gemini_endpoint("  ", "a b&c").value(),
            "wss://generativelanguage.googleapis.com/ws/"
            "google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent?key=a+b%26c");
  EXPECT_EQ(gemini_endpoint(" ws://h:1/p?x=1 ", "k").value(), "ws://h:1/p?x=1&key=k");
}

}  // namespace
}  // namespace velm::providers
