// Benchmarks of the Qwen provider, each against a yardstick in the same run
// (ratios from CPU time):
//  - the uplink per 20 ms buffer (Opus encode, Ogg page, base64, JSON)
//    against the bare opus_encode of the same audio;
//  - parse_server_event plus base64 decode of a 64 KB response.audio.delta
//    against boost::json::parse plus EVP_DecodeBlock;
//  - an hour of server events through the normaliser, with one item that
//    never closes: time per event and items held, for 15, 30 and 60 minutes.

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <openssl/evp.h>
#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <map>
#include <numbers>
#include <string>

#include "kit/base64.h"
#include "qwen/messages.h"
#include "qwen/normalize.h"
#include "qwen/opus_uplink.h"

namespace {

using namespace velm::providers;
using namespace velm::providers::qwen;

// One 16-bit mono sample becomes two bytes, so 16000 samples give 32000 bytes, one second at 16
// kHz. The two sines peak at 6000 + 3000 = 9000 at most, within the int16 range. Both frequencies
// are whole numbers of hertz, so one second holds whole cycles and the callers can loop over it
// without a jump in the signal.
std::vector<std::uint8_t> speech_like(std::size_t samples) {
  std::vector<std::uint8_t> pcm;
  for (std::size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / 16000;
    const auto s = static_cast<std::int16_t>(6000 * std::sin(2 * std::numbers::pi * 180 * t) +
                                             3000 * std::sin(2 * std::numbers::pi * 1230 * t));
    // Low byte first: a sample of -2 is stored as 0xFE, 0xFF.
    pcm.push_back(static_cast<std::uint8_t>(s & 0xff));
    pcm.push_back(static_cast<std::uint8_t>((s >> 8) & 0xff));
  }
  return pcm;
}

// The encoder, the item list and the JSON text live outside the timed loop, so set-up is not
// measured and the buffers can be reused from pass to pass.
void BM_UplinkBuffer(benchmark::State& state) {
  const auto pcm = speech_like(16000);
  auto uplink = OpusUplink::create(1);
  std::vector<std::string> items;
  std::string text;
  std::size_t at = 0;
  for (auto _ : state) {
    items.clear();
    (void)uplink->encode(std::span(pcm).subspan(at, 640), items);
    // The number of items is left to the encoder: a pass that yields none costs only the encode,
    // and one that yields several pays base64 and JSON for each.
    for (const std::string& item : items) {
      InputAudioBufferAppend append;
      base64_encode(item, append.audio);
      qwen_event_json(std::move(append), text);
      benchmark::DoNotOptimize(text.data());
    }
    // 32000 bytes are exactly 50 buffers of 640, so the offset returns to 0 after the last one and
    // the subspan never runs past the end.
    at = (at + 640) % pcm.size();
  }
  // Each pass handles 0.02 s of audio, and kIsRate divides the total by the measured time: 50000
  // passes are 1000 s of audio, which in 2 s gives a factor of 500.
  state.counters["realtime_factor"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 0.02, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UplinkBuffer);

// Steps through the same audio in the same 640-byte buffers as BM_UplinkBuffer. The ratio compares
// like with like only while rate, channels, application and bitrate here agree with those of the
// uplink.
void BM_UplinkYardstickOpusEncode(benchmark::State& state) {
  const auto pcm = speech_like(16000);
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &error);
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(24000));
  std::vector<opus_int16> samples(320);
  unsigned char packet[1500];
  std::size_t at = 0;
  for (auto _ : state) {
    // Copied rather than cast, since a byte buffer promises no alignment for opus_int16. The bytes
    // are little-endian, so this yields the right samples on a little-endian host.
    std::memcpy(samples.data(), pcm.data() + at, 640);
    // 320 samples at 16 kHz are 20 ms, one of the frame lengths Opus accepts. At 24000 bit/s such
    // a packet averages about 60 bytes, far below the 1500 available.
    benchmark::DoNotOptimize(opus_encode(encoder, samples.data(), 320, packet, sizeof packet));
    at = (at + 640) % pcm.size();
  }
  opus_encoder_destroy(encoder);
}
BENCHMARK(BM_UplinkYardstickOpusEncode);

std::string audio_delta_text() {
  // 49152 bytes divide evenly by 3, so the base64 is 65536 characters without "=" padding. Keep
  // the size a multiple of 3: EVP_DecodeBlock counts padding as decoded zero bytes.
  std::string pcm(48 * 1024, '\0');
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>(i * 31);
  std::string b64;
  base64_encode(pcm, b64);  // 64 KB of base64
  // Base64 holds no quote or backslash, so it can be pasted into the JSON string without escaping.
  return R"({"type":"response.audio.delta","item_id":"item_1","delta":")" + b64 + R"("})";
}

void BM_AudioDeltaOurs(benchmark::State& state) {
  const std::string text = audio_delta_text();
  for (auto _ : state) {
    auto event = parse_server_event(text);
    // std::get throws if the text parsed as another kind of event, so the type in audio_delta_text
    // must stay that of an audio delta.
    auto pcm = base64_decode(std::get<server::AudioDelta>(*event).delta);
    benchmark::DoNotOptimize(pcm->data());
  }
}
BENCHMARK(BM_AudioDeltaOurs)->Unit(benchmark::kMicrosecond);

void BM_AudioDeltaYardstick(benchmark::State& state) {
  const std::string text = audio_delta_text();
  std::string pcm;
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(text);
    const auto& delta = v.as_object().at("delta").as_string();
    // Four characters decode to three bytes: 65536 / 4 * 3 = 49152. The string outlives the loop,
    // so only the first pass has to grow it.
    pcm.resize(delta.size() / 4 * 3);
    benchmark::DoNotOptimize(EVP_DecodeBlock(reinterpret_cast<unsigned char*>(pcm.data()),
                                             reinterpret_cast<const unsigned char*>(delta.data()),
                                             static_cast<int>(delta.size())));
  }
}
BENCHMARK(BM_AudioDeltaYardstick)->Unit(benchmark::kMicrosecond);

// One utterance every 4 s: speech start and stop, three transcript deltas,
// the transcript, the assistant item, three translation deltas and its text.
std::vector<ServerEvent> utterance(int n) {
  // The number keeps ids distinct between utterances: utterance 7 speaks as "a7" and is answered
  // by "r7". The created event ties the two together through previous_item_id.
  const std::string a = "a" + std::to_string(n);
  const std::string r = "r" + std::to_string(n);
  std::vector<std::string> texts = {
      R"({"type":"input_audio_buffer.speech_started","item_id":")" + a + R"(","audio_start_ms":1000})",
      R"({"type":"conversation.item.input_audio_transcription.delta","item_id":")" + a + R"(","delta":"Guten "})",
      R"({"type":"conversation.item.input_audio_transcription.delta","item_id":")" + a + R"(","delta":"Tag "})",
      R"({"type":"conversation.item.input_audio_transcription.delta","item_id":")" + a + R"(","delta":"zusammen"})",
      R"({"type":"input_audio_buffer.speech_stopped","item_id":")" + a + R"(","audio_end_ms":3000})",
      R"({"type":"conversation.item.input_audio_transcription.completed","item_id":")" + a +
          R"(","transcript":"Guten Tag zusammen."})",
      R"({"type":"conversation.item.created","previous_item_id":")" + a + R"(","item":{"id":")" + r +
          R"(","role":"assistant"}})",
      R"({"type":"response.text.delta","item_id":")" + r + R"(","delta":"Good "})",
      R"({"type":"response.text.delta","item_id":")" + r + R"(","delta":"day "})",
      R"({"type":"response.text.delta","item_id":")" + r + R"(","delta":"everyone"})",
      R"({"type":"response.text.done","item_id":")" + r + R"(","text":"Good day everyone."})",
  };
  std::vector<ServerEvent> out;
  for (const auto& t : texts) out.push_back(*parse_server_event(t));
  return out;
}

void BM_NormaliserReplay(benchmark::State& state) {
  // 15 minutes make 225 utterances of 11 events; with the opening delta that is 2476 events, and
  // 60 minutes make 9901.
  const int utterances = static_cast<int>(state.range(0)) * 15;  // minutes of one every 4 s
  // This item gets a delta but no completed event, and it comes first so that it is older than
  // every utterance. If finished items were kept behind an open one, items_held would grow with
  // the minutes.
  std::vector<ServerEvent> events{*parse_server_event(
      R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"never","delta":"x"})")};
  for (int n = 0; n < utterances; ++n) {
    auto more = utterance(n);
    events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  std::size_t held = 0;
  for (auto _ : state) {
    // normalize consumes the events, so every pass needs its own copy. The clock is stopped while
    // it is made, or copying would count as normalising.
    state.PauseTiming();
    std::vector<ServerEvent> copy = events;
    state.ResumeTiming();
    // A new normaliser for each pass, because the same ids are replayed and state from the
    // previous pass would change the work.
    QwenNormalizer normalizer(velm::Language::en);
    for (auto& event : copy) benchmark::DoNotOptimize(normalizer.normalize(std::move(event)));
    // Read after the last event and before the normaliser goes out of scope.
    held = normalizer.item_count();
  }
  state.counters["events"] = static_cast<double>(events.size());
  state.counters["items_held"] = static_cast<double>(held);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}
BENCHMARK(BM_NormaliserReplay)->Arg(15)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond);

// Keeps the CPU time of each run by name while the console output goes on as usual. The ratios
// wait for Finalize, when both halves of a pair have been reported.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // A later run of the same name replaces the earlier one. The time is in the benchmark's own
    // unit, so both halves of a pair must be registered with the same unit for it to cancel out.
    for (const auto& run : runs) cpu_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    ratio("uplink buffer / bare opus_encode", "BM_UplinkBuffer", "BM_UplinkYardstickOpusEncode");
    ratio("audio delta: parse_server_event+base64_decode / boost::json::parse+EVP_DecodeBlock", "BM_AudioDeltaOurs",
          "BM_AudioDeltaYardstick");
    // Cost linear in the events gives about 4 here; quadratic cost would give about 16.
    ratio("normaliser: 60 min / 15 min (events ratio 4)", "BM_NormaliserReplay/60", "BM_NormaliserReplay/15");
  }

 private:
  void ratio(const char* what, const std::string& ours, const std::string& yardstick) {
    const auto a = cpu_.find(ours);
    const auto b = cpu_.find(yardstick);
    // A pair is skipped when either half did not run, for instance under a benchmark filter. Times
    // of 30 and 20 print as 1.50.
    if (a != cpu_.end() && b != cpu_.end()) std::printf("%s = %.2f\n", what, a->second / b->second);
  }
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv, so it must come before the run that obeys them.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
