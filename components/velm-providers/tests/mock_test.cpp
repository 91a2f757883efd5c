/*
 * Drives the mock provider's session on virtual time and compares the events it emits. The script
 * advances with the amount of audio fed, so tests reach a given moment by sending a number of 20
 * ms messages. A fixture test opens a session, drains the opening event, then alternates between
 * sending and reading. Reading takes everything queued, so an event left undrained would turn up
 * in the next comparison.
 */
#include <gtest/gtest.h>

#include "test_support.h"
#include "velm/velm-providers/mock.h"

namespace velm::providers {
namespace {

using namespace std::chrono_literals;
using testing::VirtualRuntime;

// 16000 samples/s for 0.02 s is 320 samples of 2 bytes. 50 ticks make 1 s, and 200 make the 4 s
// between lines.
constexpr std::size_t kTick = 640;  // 20 ms of 16 kHz PCM

class MockSessionTest : public ::testing::Test {
 protected:
  void open(SessionRequest request) {
    auto f = vr.start(provider->connect(request));
    auto opened = vr.wait(f);
    ASSERT_TRUE(opened.has_value());
    session.emplace(std::move(*opened));
  }
  // Sends `count` messages of `bytes` each, letting the mock keep up.
  void feed(std::size_t count, std::size_t bytes = kTick) {
    // try_send fails while the queue is full; settling lets the mock empty it, and the same
    // message is then built and tried again.
    for (std::size_t i = 0; i < count; ++i) {
      while (!session->uplink.try_send(UplinkAudio(bytes, 0))) vr.settle();
    }
  }
  void control(SessionControl message) { ASSERT_TRUE(session->control.try_send(std::move(message))); }
  // Settling first lets the mock react to all that was sent, so an empty result means it had
  // nothing to say.
  std::vector<ProviderEvent> events() {
    vr.settle();
    std::vector<ProviderEvent> out;
    while (auto e = session->events.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  // The texts of a step's events: "S:…" / "T:…" with "!" when final, "A<bytes>", "D".
  std::vector<std::string> brief() {
    // Event types without a branch below add nothing to the list.
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (const auto* s = std::get_if<event::SourceText>(&e)) {
        out.push_back("S" + std::string(s->is_final ? "!" : "") + ":" + s->text);
      } else if (const auto* t = std::get_if<event::TargetText>(&e)) {
        out.push_back("T" + std::string(t->is_final ? "!" : "") + ":" + t->text);
      } else if (const auto* a = std::get_if<event::Audio>(&e)) {
        out.push_back("A" + std::to_string(a->pcm.size()));
      } else if (const auto* d = std::get_if<event::ItemDone>(&e)) {
        out.push_back("D:" + d->item_id);
      } else if (const auto* c = std::get_if<event::Closed>(&e)) {
        out.push_back("C:" + c->reason);
      } else if (std::holds_alternative<event::Started>(e)) {
        out.push_back("started");
      }
    }
    return out;
  }

  // Members are destroyed in reverse order, so the session goes before the runtime it runs on.
  VirtualRuntime vr;
  std::shared_ptr<MockProvider> provider = std::make_shared<MockProvider>(4s);
  std::optional<ProviderSession> session;
};

using V = std::vector<std::string>;

TEST_F(MockSessionTest, PlaysALineInStepsOfAudio) {
  SessionRequest request;
  request.speak = true;
  request.source = Language::en;
  request.context = "ignored";
  open(request);
  std::vector<ProviderEvent> started = events();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(std::get<event::Started>(started[0]).session_id, "mock");

  // 199 ticks are 3.98 s, one short of the line's start.
  feed(199);
  EXPECT_EQ(brief(), V{});
  feed(1);  // 4 s of audio: the line starts; nothing shows before 0.3 s more
  EXPECT_EQ(brief(), V{});
  // 15 ticks are 0.3 s, the distance between steps. The source grows from 20 to 40 to all 60
  // characters over three of them.
  feed(15);
  const auto step1 = events();
  ASSERT_EQ(step1.size(), 2u);
  const auto& source = std::get<event::SourceText>(step1[0]);
  EXPECT_EQ(source, (event::SourceText{Language::en, false, "Daniel Whitaker", "mock-1", "Let's lock the deliv"}));
  EXPECT_EQ(std::get<event::TargetText>(step1[1]), (event::TargetText{false, "Daniel Whitaker", "mock-1", "先把交付时"}));
  feed(15);
  EXPECT_EQ(brief(), (V{"S:Let's lock the delivery schedule before ", "T:先把交付时间表定下"}));
  feed(15);
  // The third step, 0.9 s into the line, brings the final texts and then the whole chime in one
  // event.
  EXPECT_EQ(brief(), (V{"S!:Let's lock the delivery schedule before we talk about price.",
                        "T!:先把交付时间表定下来，再谈价格。", "A38400"}));
  feed(15);
  EXPECT_EQ(brief(), V{"D:mock-1"});

  // The next line starts 4 s after this one began; three lines later the
  // script comes round again under a new id.
  feed(140);
  EXPECT_EQ(brief(), V{});
  feed(260);  // lines 2 and 3 play whole
  auto later = events();
  std::vector<std::string> done;
  for (const auto& e : later) {
    if (const auto* d = std::get_if<event::ItemDone>(&e)) done.push_back(d->item_id);
  }
  EXPECT_EQ(done, (V{"mock-2", "mock-3"}));
  feed(140 + 15);
  const auto fourth = events();
  ASSERT_FALSE(fourth.empty());
  EXPECT_EQ(std::get<event::SourceText>(fourth[0]).item_id, "mock-4");
  EXPECT_EQ(std::get<event::SourceText>(fourth[0]).text, "Let's lock the deliv");
}

TEST_F(MockSessionTest, MeSideLargeMessagesAndNoSpeech) {
  SessionRequest request;
  request.side = StreamSide::me;
  request.speak = false;
  open(request);
  events();
  feed(1, 64000 * 2);  // 4 s in one message: the line starts
  EXPECT_EQ(brief(), V{});
  // 48000 bytes at 32000 per second are 1.5 s, past all four steps at 0.3, 0.6, 0.9 and 1.2 s.
  feed(1, 48000);  // 1.5 s more: every step at once, in order, no audio
  EXPECT_EQ(brief(), (V{"S:同意。我们这边需", "T:Agreed. We need", "S:同意。我们这边需要 3 月底前",
                        "T:Agreed. We need the first sam", "S!:同意。我们这边需要 3 月底前拿到首批样品。",
                        "T!:Agreed. We need the first samples by the end of March.", "D:mock-1"}));
}

TEST_F(MockSessionTest, FlushFinishesTheLineAtOnce) {
  open(SessionRequest{});  // source auto-detect
  events();
  // With no line under way, a flush has nothing to finish.
  control(control::Flush{});
  EXPECT_EQ(brief(), V{});
  feed(200 + 15);
  const auto step1 = events();
  ASSERT_EQ(step1.size(), 2u);
  EXPECT_EQ(std::get<event::SourceText>(step1[0]).language, std::nullopt);
  control(control::UpdateGlossary{});
  // One step has been shown, so the flush yields the other two and the end of the item, with no
  // more audio needed.
  control(control::Flush{});
  EXPECT_EQ(brief(), (V{"S:Let's lock the delivery schedule before ", "T:先把交付时间表定下",
                        "S!:Let's lock the delivery schedule before we talk about price.",
                        "T!:先把交付时间表定下来，再谈价格。", "D:mock-1"}));
  feed(100);
  EXPECT_EQ(brief(), V{});
}

TEST_F(MockSessionTest, CloseEndsWithoutFinishingTheLine) {
  open(SessionRequest{});
  events();
  feed(200 + 15);
  events();
  // Unlike a flush, closing drops the rest of the line: no final text and no ItemDone.
  control(control::Close{});
  EXPECT_EQ(brief(), V{"C:closed"});
}

TEST_F(MockSessionTest, DroppedUplinkEndsTheSession) {
  open(SessionRequest{});
  events();
  // Replacing the sender drops the old one, which the mock treats like a close request.
  session->uplink = runtime::Sender<UplinkAudio>();
  EXPECT_EQ(brief(), V{"C:closed"});
}

TEST(MockProvider, AnswersAndChime) {
  const MockProvider provider(4s);
  std::string out;
  provider.describe(out);
  EXPECT_EQ(out, "MockProvider { utterance_every: 4s }");
  EXPECT_EQ(provider.kind(), ProviderKind::mock);
  EXPECT_TRUE(provider.supports_pair(std::nullopt, Language::yue));
  EXPECT_EQ(provider.capabilities(), (ProviderCapabilities{1000, std::nullopt, 16000, 24000, true, false}));

  const auto& pcm = mock_chime_pcm();
  ASSERT_EQ(pcm.size(), 38400u);
  int peak = 0;
  for (std::size_t i = 0; i < pcm.size(); i += 2) {
    // Samples are little-endian byte pairs. The cast to int16_t restores the sign before abs;
    // without it, negative samples would count as large positive ones.
    peak = std::max(peak, std::abs(static_cast<int>(static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8)))));
  }
  // Two tones of 0.08 full scale each under a half-sine envelope.
  EXPECT_GT(peak, 4000);
  // The bound is 5242, reached only if both tones peak together at the top of the envelope.
  EXPECT_LE(peak, static_cast<int>(0.16 * 32767));
  // The envelope starts at zero, so the first sample is silent.
  EXPECT_EQ(pcm[0], 0);
  EXPECT_EQ(pcm[1], 0);
}

}  // namespace
}  // namespace velm::providers
