// A whole session whose "me" side runs on the real Qwen provider, with the
// account's managed credentials, against a scripted loopback Qwen service:
// the microphone's audio arrives as Opus, subtitles and translated speech
// come back, and the stop closes the connection.
#include <openssl/evp.h>
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine_fixture.h"
#include "qwen/ogg_reader.h"
#include "velm/velm-providers/factory.h"
#include "velm/velm-store/glossary.h"
#include "ws_server.h"

namespace velm::engine::testing {
namespace {

namespace loopback = providers::loopback;
using providers::qwen::testing::OggPage;
using providers::qwen::testing::read_pages;

class FakeManaged final : public providers::ManagedCredentialSource {
 public:
  explicit FakeManaged(std::string url) : url_(std::move(url)) {}
  void describe(std::string& out) const override { out += "FakeManaged"; }
  std::expected<providers::ManagedStream, providers::ProviderError> managed_stream(ProviderKind) override {
    return providers::ManagedStream{url_, "managed-token"};
  }

 private:
  std::string url_;
};

std::string base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n) - static_cast<std::size_t>(std::ranges::count(text.substr(text.size() - 2), '=')));
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The Ogg pages of one append message.
std::vector<OggPage> appended_pages(const std::string& text) {
  const std::string prefix = R"({"type":"input_audio_buffer.append","audio":")";
  if (!text.starts_with(prefix)) return {};
  return read_pages(base64_decode(text.substr(prefix.size(), text.size() - prefix.size() - 2)));
}

// `ms` of a loud 440 Hz tone as 16-bit LE PCM at 24 kHz: the service's speech.
std::string speech(int ms) {
  std::string pcm;
  for (int i = 0; i < ms * 24; ++i) {
    const auto s = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * 440 * i / 24000.0));
    pcm.push_back(static_cast<char>(s & 0xff));
    pcm.push_back(static_cast<char>((s >> 8) & 0xff));
  }
  return pcm;
}

TEST_F(EngineFixture, MeSideRunsAWholeSessionOnQwen) {
  loopback::Server server;
  auto qwen = providers::build_provider(ProviderKind::qwen, {{"managed", ""}},
                                        providers::NetConfig{std::nullopt, nullptr,
                                                             std::make_shared<FakeManaged>(server.url("/managed"))});
  ASSERT_TRUE(qwen);
  providers_[ProviderKind::qwen] = *qwen;
  auto them = std::make_shared<ScriptedProvider>(ProviderKind::openai);
  auto far = them->accept_next();
  providers_[ProviderKind::openai] = them;
  credentials_->set(ProviderKind::openai, {{"apiKey", "k"}});
  credentials_->set(ProviderKind::qwen, {{"managed", ""}});
  // A term of the "me" side puts Qwen first for it.
  store::GlossaryTermInput term;
  term.source = "交付";
  term.mode = store::GlossaryMode::keep_original;
  term.source_lang = Language::zh;
  term.target_lang = Language::en;
  ASSERT_TRUE(store::upsert_glossary_term(*store_, term));
  make_engine();
  ASSERT_TRUE(run(engine_->start_session(request(false))));

  // The connect runs on the runtime's threads; virtual time stands still
  // meanwhile, so no time-out of the handshake can fire.
  std::shared_ptr<loopback::Connection> peer;
  while (!(peer = server.accept(1ms))) clock_->advance(0ms);
  EXPECT_EQ(peer->request().headers.at("authorization"), "Bearer managed-token");
  peer->send_text(R"({"type":"session.created","session":{}})");
  const std::string update = peer->next_text().value_or("");
  EXPECT_NE(update.find(R"("output_modalities":["text","audio"])"), std::string::npos) << update;
  EXPECT_NE(update.find("交付"), std::string::npos) << update;  // the term reached the service
  peer->send_text(R"({"type":"session.updated","session":{"id":"s"}})");

  // Half a second of the microphone: the Opus stream's head and tags, then
  // one page per 20 ms that decodes to the fake microphone's tone.
  advance(500ms);
  const auto head = appended_pages(peer->next_text().value_or(""));
  ASSERT_EQ(head.size(), 1u);
  EXPECT_EQ(head[0].packets.at(0).substr(0, 8), "OpusHead");
  ASSERT_EQ(appended_pages(peer->next_text().value_or("")).size(), 1u);  // tags
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(16000, 1, &error);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<std::int16_t> decoded(320);
  double loudness = 0;
  for (int frame = 0; frame < 20; ++frame) {
    const auto pages = appended_pages(peer->next_text().value_or(""));
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_TRUE(pages[0].checksum_ok);
    const std::string& packet = pages[0].packets.at(0);
    ASSERT_EQ(opus_decode(decoder, reinterpret_cast<const unsigned char*>(packet.data()),
                          static_cast<opus_int32>(packet.size()), decoded.data(), 320, 0),
              320);
    if (frame >= 10) {
      for (std::int16_t s : decoded) loudness += std::abs(s);
    }
  }
  opus_decoder_destroy(decoder);
  EXPECT_GT(loudness / (10 * 320), 200.0);  // the tone, not silence

  // The service answers: a subtitle of the "me" side and speech into the
  // virtual microphone.
  const std::uint64_t fed_before = backend_->virtual_mic().total();
  peer->send_text(R"({"type":"input_audio_buffer.speech_started","item_id":"a","audio_start_ms":0})");
  peer->send_text(R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"a","transcript":"你好。"})");
  peer->send_text(R"({"type":"conversation.item.created","previous_item_id":"a","item":{"id":"r","role":"assistant"}})");
  peer->send_text(R"({"type":"response.audio_transcript.delta","item_id":"r","delta":"Hello"})");
  peer->send_text(R"({"type":"response.audio.delta","item_id":"r","delta":")" + base64_encode(speech(300)) + R"("})");
  peer->send_text(R"({"type":"response.audio_transcript.done","item_id":"r","transcript":"Hello."})");
  advance(1s);
  const auto segments = sink_->of<store::Segment>();
  const auto me = std::ranges::find_if(segments, [](const store::Segment& s) {
    return s.stream == StreamSide::me && s.target_text == "Hello." && s.stability == Stability::final;
  });
  ASSERT_NE(me, segments.end());
  EXPECT_EQ(me->source_text, "你好。");
  EXPECT_GT(backend_->virtual_mic().total(), fed_before);
  const std::vector<float> fed = backend_->virtual_mic().snapshot();
  const float peak = std::ranges::max(fed, {}, [](float s) { return std::abs(s); });
  EXPECT_GT(std::abs(peak), 0.1f) << "no translated speech reached the virtual microphone";

  // The stop ends the input with session.finish and closes the connection.
  ASSERT_TRUE(run(engine_->stop_session()));
  EXPECT_EQ(snapshot().status, SessionStatus::idle);
  bool finished = false;
  std::optional<loopback::Received> got;
  while ((got = peer->next()) && got->type == loopback::Received::Type::Text) {
    finished |= got->data == R"({"type":"session.finish"})";
  }
  EXPECT_TRUE(finished);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, loopback::Received::Type::Close);
  EXPECT_TRUE(far->released());
}

}  // namespace
}  // namespace velm::engine::testing
