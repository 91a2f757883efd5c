// Benchmarks of the provider hot paths, each beside its yardstick where one
// exists; the ratios are printed at the end of the run.
//
//  - TranscriptSegmenter::push_delta against the length of the unfinished
//    text (unpunctuated), and on punctuated Latin and CJK streams.
//  - parse_server_event + base64 decode of a 64 KB session.output_audio.delta
//    against boost::json::parse + OpenSSL's EVP_DecodeBlock of the same text.
//  - Uplink latency over loopback: from the audio message that completes a
//    200 ms chunk to its frame arriving at the server.

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>

#include "openai/provider.h"
#include "kit/base64.h"
#include "openai/messages.h"
#include "kit/transcript.h"
#include "velm/velm-runtime/runtime.h"
#include "ws_server.h"

namespace {

using namespace velm::providers;
using Instant = TranscriptSegmenter::Instant;

// µs per push_delta of 8 bytes onto an unpunctuated text of range(0) bytes.
void BM_SegmenterUnpunctuated(benchmark::State& state) {
  const std::string prefix(static_cast<std::size_t>(state.range(0)), 'a');
  std::vector<ProviderEvent> out;
  for (auto _ : state) {
    state.PauseTiming();
    TranscriptSegmenter seg("bench");
    seg.push_delta(TranscriptSide::target, prefix, Instant{}, out);
    out.clear();
    state.ResumeTiming();
    for (int i = 0; i < 8; ++i) {
      seg.push_delta(TranscriptSide::target, " abcdefg", Instant{}, out);
      out.clear();
    }
  }
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_SegmenterUnpunctuated)->Arg(128)->Arg(512)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);

void push_stream(benchmark::State& state, const std::string& text, std::size_t delta_bytes) {
  std::vector<ProviderEvent> out;
  TranscriptSegmenter seg("bench");
  std::size_t pos = 0;
  std::int64_t deltas = 0;
  for (auto _ : state) {
    std::size_t n = std::min(delta_bytes, text.size() - pos);
    // Keep UTF-8 characters whole.
    while (pos + n < text.size() && (static_cast<unsigned char>(text[pos + n]) & 0xc0) == 0x80) ++n;
    seg.push_delta(TranscriptSide::source, std::string_view(text).substr(pos, n), Instant{}, out);
    out.clear();
    pos = (pos + n) % text.size();
    ++deltas;
  }
  state.SetItemsProcessed(deltas);
}

void BM_SegmenterLatin(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += "Dr. Smith said the quick brown fox jumps over 3.5 lazy dogs. Next? ";
  push_stream(state, text, 8);
}
BENCHMARK(BM_SegmenterLatin);

void BM_SegmenterCjk(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += "我们希望三月先在深圳工厂启动试点。「好」！下周再谈价格？";
  push_stream(state, text, 9);
}
BENCHMARK(BM_SegmenterCjk);

std::string audio_delta_text() {
  std::string pcm(48 * 1024, '\0');
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>(i * 31);
  std::string b64;
  base64_encode(pcm, b64);  // 64 KB of base64
  return R"({"type":"session.output_audio.delta","delta":")" + b64 +
         R"(","sample_rate":24000,"channels":1,"format":"pcm16","elapsed_ms":1500.5})";
}

void BM_AudioDeltaOurs(benchmark::State& state) {
  const std::string text = audio_delta_text();
  for (auto _ : state) {
    auto event = openai::parse_server_event(text);
    auto pcm = base64_decode(std::get<openai::OutputAudioDelta>(*event).delta);
    benchmark::DoNotOptimize(pcm->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_AudioDeltaOurs)->Unit(benchmark::kMicrosecond);

void BM_AudioDeltaYardstick(benchmark::State& state) {
  const std::string text = audio_delta_text();
  std::string pcm;
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(text);
    const auto& delta = v.as_object().at("delta").as_string();
    pcm.resize(delta.size() / 4 * 3);
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(pcm.data()),
                                  reinterpret_cast<const unsigned char*>(delta.data()), static_cast<int>(delta.size()));
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_AudioDeltaYardstick)->Unit(benchmark::kMicrosecond);

// Latency of the uplink over loopback, on the real clock: the engine sends
// 20 ms messages (960 bytes at 24 kHz); every tenth completes a chunk.
void BM_UplinkLatency(benchmark::State& state) {
  loopback::Server server;
  velm::runtime::Runtime rt;
  auto provider = std::make_shared<OpenAiProvider>(
      ProviderCredentials{{"apiKey", "k"}, {"baseUrl", "http://127.0.0.1:" + std::to_string(server.port())}},
      NetConfig{});
  SessionRequest request;
  request.target = velm::Language::en;
  auto pending = std::async(std::launch::async, [&] { return rt.block_on(provider->connect(request)); });
  auto peer = server.accept();
  peer->send_text(R"({"type":"session.created","session":{}})");
  (void)peer->next_text();
  peer->send_text(R"({"type":"session.updated","session":{}})");
  auto session = pending.get();
  if (!session) {
    state.SkipWithError("connect failed");
    return;
  }
  double worst_us = 0;
  double total_us = 0;
  std::int64_t chunks = 0;
  for (auto _ : state) {
    for (int i = 0; i < 9; ++i) (void)session->uplink.try_send(UplinkAudio(960, 1));
    const auto sent = std::chrono::steady_clock::now();
    (void)session->uplink.try_send(UplinkAudio(960, 1));
    auto frame = peer->next();
    if (!frame) {
      state.SkipWithError("no frame");
      break;
    }
    const double us = std::chrono::duration<double, std::micro>(frame->at - sent).count();
    worst_us = std::max(worst_us, us);
    total_us += us;
    ++chunks;
  }
  state.counters["mean_us"] = chunks ? total_us / static_cast<double>(chunks) : 0;
  state.counters["worst_us"] = worst_us;
}
BENCHMARK(BM_UplinkLatency)->Iterations(200)->Unit(benchmark::kMicrosecond);

// Collects the times so that the ratios can be printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto ours = times_.find("BM_AudioDeltaOurs");
    const auto yard = times_.find("BM_AudioDeltaYardstick");
    if (ours != times_.end() && yard != times_.end()) {
      std::printf("audio delta: parse_server_event+base64_decode / boost::json::parse+EVP_DecodeBlock = %.2f\n",
                  ours->second / yard->second);
    }
    const auto small = times_.find("BM_SegmenterUnpunctuated/128");
    const auto large = times_.find("BM_SegmenterUnpunctuated/2048");
    if (small != times_.end() && large != times_.end()) {
      std::printf("segmenter: time per 8-delta step at 2048 / at 128 bytes = %.2f (length ratio 16)\n",
                  large->second / small->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
