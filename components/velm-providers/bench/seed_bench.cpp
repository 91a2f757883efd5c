// The Seed codec against libprotobuf's generated code for the same messages,
// in the same run (ratios from CPU time, ours / libprotobuf):
//  - encoding the AudioFrame request of one 80 ms frame (2560 bytes);
//  - decoding a VoiceChunk response of 2560 bytes and of 16 KB.
// Both decoders reuse one record, so that its strings keep their capacity,
// as the session's reader does; the codec's fresh-record form is measured too.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "seed/wire.h"
#include "seed_oracle.pb.h"

namespace {

using namespace velm::providers::seed;
namespace oracle = velm::seed_oracle;

// 80 ms at 32 bytes per millisecond, which is 16-bit mono at 16 kHz.
constexpr std::size_t kFrame = 2560;
const std::string kSessionId = "7c0f2a54-1d9e-4b8a-9f3c-2e6d5a4b3c21";

std::vector<std::uint8_t> frame_audio() {
  std::vector<std::uint8_t> pcm(kFrame);
  // 7 is odd, so the pattern runs through all 256 byte values before it repeats.
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::uint8_t>(i * 7);
  return pcm;
}

// The request is built anew in every pass, so filling the record is timed along with the encoding.
// Only the output string is carried over.
void BM_EncodeFrame(benchmark::State& state) {
  const auto pcm = frame_audio();
  std::string out;
  for (auto _ : state) {
    TranslateRequest r;
    r.session_id = kSessionId;
    r.event = kAudioFrame;
    r.source_audio.emplace().binary_data = pcm;
    seed_encode_request(r, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts encoded bytes, not just audio. Every pass encodes the same request, so the size left by
  // the last one holds for all.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_EncodeFrame);

// Unlike BM_EncodeFrame, this keeps one message for all passes. The setters overwrite the same
// fields, so the message does not grow, and SerializeToString replaces the old output.
void BM_EncodeFrameLibprotobuf(benchmark::State& state) {
  const auto pcm = frame_audio();
  oracle::TranslateRequest m;
  std::string out;
  for (auto _ : state) {
    m.mutable_request_meta()->set_session_id(kSessionId);
    m.set_event(kAudioFrame);
    m.mutable_source_audio()->set_binary_data(pcm.data(), pcm.size());
    m.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_EncodeFrameLibprotobuf);

// libprotobuf writes the input for all the decoders, so the codec is measured on bytes it did not
// produce itself. The result is somewhat longer than `bytes`, as it also carries the meta record
// and the field tags.
std::string voice_chunk(std::size_t bytes) {
  oracle::TranslateResponse m;
  m.mutable_response_meta()->set_session_id(kSessionId);
  m.mutable_response_meta()->set_sequence(42);
  m.mutable_response_meta()->set_status_code(kStatusOk);
  m.set_event(kVoiceChunk);
  std::string data(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>(i * 13);
  m.set_data(data);
  return m.SerializeAsString();
}

void BM_DecodeVoice(benchmark::State& state) {
  const std::string bytes = voice_chunk(static_cast<std::size_t>(state.range(0)));
  // Declared outside the loop so that each decode fills the record the previous one left behind.
  TranslateResponse r;
  for (auto _ : state) {
    auto decoded = seed_decode_response(bytes, r);
    benchmark::DoNotOptimize(decoded.has_value());
    benchmark::DoNotOptimize(r.data.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeVoice)->Arg(2560)->Arg(16384);

// The one-argument form returns a new record, which dies at the end of the pass, so the cost of
// allocating and freeing its strings recurs each time.
void BM_DecodeVoiceFresh(benchmark::State& state) {
  const std::string bytes = voice_chunk(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = seed_decode_response(bytes);
    benchmark::DoNotOptimize(r->data.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeVoiceFresh)->Arg(2560)->Arg(16384);

void BM_DecodeVoiceLibprotobuf(benchmark::State& state) {
  const std::string bytes = voice_chunk(static_cast<std::size_t>(state.range(0)));
  oracle::TranslateResponse m;
  for (auto _ : state) {
    // ParseFromString clears the message before it reads, so nothing adds up across passes
    // although the object is reused.
    m.ParseFromString(bytes);
    benchmark::DoNotOptimize(m.data().data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
// The sizes must match those of BM_DecodeVoice and BM_DecodeVoiceFresh: they become part of the
// run names, such as "BM_DecodeVoice/2560", by which Finalize pairs the results.
BENCHMARK(BM_DecodeVoiceLibprotobuf)->Arg(2560)->Arg(16384);

// Stores CPU times as the runs are reported and prints the ratios at the end, once both halves of
// every pair have had their turn.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // A repeated name keeps only its last time. All benchmarks here use the default time unit, so
    // any two can be divided.
    for (const auto& run : runs) cpu_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    ratio("encode 80 ms AudioFrame: codec / libprotobuf", "BM_EncodeFrame", "BM_EncodeFrameLibprotobuf");
    ratio("decode 2560-byte VoiceChunk: codec / libprotobuf", "BM_DecodeVoice/2560", "BM_DecodeVoiceLibprotobuf/2560");
    ratio("decode 16 KB VoiceChunk: codec / libprotobuf", "BM_DecodeVoice/16384", "BM_DecodeVoiceLibprotobuf/16384");
    // The yardstick still reuses its message here, so this ratio includes what a new record costs
    // on top of decoding.
    ratio("decode 16 KB VoiceChunk, fresh record: codec / libprotobuf reused", "BM_DecodeVoiceFresh/16384",
          "BM_DecodeVoiceLibprotobuf/16384");
  }

 private:
  void ratio(const char* what, const std::string& ours, const std::string& yardstick) {
    const auto a = cpu_.find(ours);
    const auto b = cpu_.find(yardstick);
    // Below 1.00 the codec is the faster one: 400 against 500 prints 0.80. A name that was
    // filtered out or misspelt prints nothing.
    if (a != cpu_.end() && b != cpu_.end()) std::printf("%s = %.2f\n", what, a->second / b->second);
  }
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // Passing the reporter here replaces the default console output; the library calls its Finalize
  // after the last benchmark.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
