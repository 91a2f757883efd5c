// A whole session on the Seed provider: the real provider speaks to the
// scripted loopback Seed server, and its subtitles and translated speech
// reach the UI and the virtual microphone.
#include <atomic>
#include <thread>

#include "engine_fixture.h"
#include "seed_server.h"
#include "velm/velm-providers/factory.h"

namespace velm::engine::testing {
namespace {

using providers::seed_loopback::Peer;
using providers::seed_loopback::SeedServer;

// 0.25 s of 0.5 as 32-bit float samples at 24 kHz.
std::string float_speech() {
  const float half = 0.5f;
  std::string out;
  for (int i = 0; i < 6000; ++i) out.append(reinterpret_cast<const char*>(&half), sizeof half);
  return out;
}

// Answers both sides' sessions and plays one sentence on each: "them"
// speaks English, the user Chinese.
void serve(SeedServer& server, std::vector<Peer>& peers) {
  for (int i = 0; i < 2; ++i) {
    auto peer = server.accept(60s);
    if (!peer) return;
    auto start = peer->expect(100, 60s);
    if (!start) return;
    const bool them = start->message.request().source_language() == "en";
    peer->send_event(150);
    peer->send_event(651, them ? "Hello there" : "你好");
    peer->send_event(652);
    peer->send_event(653);
    peer->send_event(655, them ? "你好" : "Hello there");
    peer->send_voice(350, float_speech());
    peer->send_voice(351, "");
    peers.push_back(std::move(*peer));
  }
}

TEST_F(EngineFixture, SeedSessionBringsSubtitlesAndSpeech) {
  SeedServer server;
  const providers::ProviderCredentials creds{{"apiKey", "seed-key"}, {"baseUrl", server.url()}};
  credentials_->set(ProviderKind::seed, creds);
  providers_[ProviderKind::seed] = *providers::build_provider(ProviderKind::seed, creds, {});
  make_engine();

  std::vector<Peer> peers;
  std::thread server_thread([&] { serve(server, peers); });
  // Virtual time waits for the sockets in flight, so a connect is never
  // overtaken by its own time-out.
  auto drive_until = [&](const std::function<bool()>& done) {
    const auto hung = std::chrono::steady_clock::now() + 120s;
    while (!done() && std::chrono::steady_clock::now() < hung) clock_->advance(10ms);
    return done();
  };

  auto started = std::make_shared<std::optional<std::expected<SessionView, CodedError>>>();
  auto starting = [](Engine& engine, StartSessionRequest r,
                     std::shared_ptr<std::optional<std::expected<SessionView, CodedError>>> out) -> runtime::Async<void> {
    auto result = co_await engine.start_session(std::move(r));
    out->emplace(std::move(result));
  };
  runtime_->spawn(starting(*engine_, request(), started));
  ASSERT_TRUE(drive_until([&] { return started->has_value(); }));
  ASSERT_TRUE(**started) << (*started)->error().message;
  EXPECT_EQ(snapshot().them.provider, ProviderKind::seed);
  EXPECT_EQ(snapshot().me.provider, ProviderKind::seed);

  // Both sentences arrive as final lines; the user's translation is spoken
  // into the virtual microphone.
  auto final_line = [&](StreamSide side, std::string_view source, std::string_view target) {
    for (const store::Segment& s : sink_->of<store::Segment>()) {
      if (s.stream == side && s.stability == Stability::final && s.source_text == source && s.target_text == target) {
        return true;
      }
    }
    return false;
  };
  auto mic_spoke = [&] {
    const auto played = backend_->virtual_mic().snapshot();
    return std::any_of(played.begin(), played.end(), [](float s) { return std::fabs(s) > 0.1f; });
  };
  EXPECT_TRUE(drive_until([&] {
    return final_line(StreamSide::them, "Hello there", "你好") && final_line(StreamSide::me, "你好", "Hello there") &&
           mic_spoke();
  }));
  server_thread.join();
  ASSERT_EQ(peers.size(), 2u);

  ASSERT_TRUE(run(engine_->stop_session()));
  EXPECT_EQ(snapshot().status, SessionStatus::idle);
}

}  // namespace
}  // namespace velm::engine::testing
