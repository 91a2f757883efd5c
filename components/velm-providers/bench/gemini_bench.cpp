// The hand-over of a resumed Gemini session: the uplink replays a backlog
// of 100 encoded audio chunks (10 s of speech) on the new connection. The
// yardstick sends the same 100 frames straight to the same connection, so
// the ratio is what the backlog costs on top of the sends themselves. The
// connection is in memory: the figures leave the network out.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "gemini/session.h"
#include "velm/velm-runtime/runtime.h"

namespace {

// Counts calls of the replaced operator new on every thread of the process, so a round's figure
// takes in whatever other threads allocate meanwhile. Array new ends up here as well; over-aligned
// allocations do not.
std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be mistaken for exhausted memory, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so both the plain and the sized delete
// must give it back with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace velm::providers {
namespace {

using namespace std::chrono_literals;

constexpr int kChunks = 100;

// Accepts every frame at once, or refuses them all while `failing`.
class MemoryConnection final : public WsConnection {
 public:
  runtime::Async<WsRead> read() override { co_return WsRead{}; }
  // The text is taken by value, so a caller that passes a kept string pays for a copy; in the
  // direct round that copy is part of the measured cost.
  runtime::Async<std::optional<ProviderError>> send_text(std::string text) override {
    if (failing) co_return ProviderError{ProviderErrorKind::Network, "broken pipe"};
    bytes += text.size();
    co_return std::nullopt;
  }
  // Binary frames and pings succeed even while `failing` is set; only text sends can break.
  runtime::Async<std::optional<ProviderError>> send_binary(std::string) override { co_return std::nullopt; }
  runtime::Async<std::optional<ProviderError>> send_ping(std::string) override { co_return std::nullopt; }
  void on_pong(std::function<void(std::string_view)>) override {}
  runtime::Async<void> close(std::uint16_t, std::string) override { co_return; }
  void shutdown() override {}
  const WsResponse& response() const override { return response_; }

  bool failing = false;
  std::uint64_t bytes = 0;

 private:
  WsResponse response_;
};

struct Round {
  std::chrono::nanoseconds elapsed{};
  std::uint64_t allocations = 0;
};

// Encodes the messages once, ahead of the rounds, so that neither benchmark measures JSON or
// base64 work.
std::vector<std::string> encoded_chunks() {
  std::vector<std::uint8_t> pcm(gemini::kChunkBytes, 0x5a);
  std::vector<std::string> out(kChunks);
  for (auto& message : out) gemini::gemini_audio_chunk_json(pcm, message);
  return out;
}

// Fills the backlog through a failing connection, then measures only the second hand-over, which
// replays it. Each round has to refill the backlog because the replay empties it; the uplink
// itself is reused.
runtime::Async<Round> hand_over_round(gemini::GeminiUplink& uplink, std::shared_ptr<MemoryConnection> connection,
                                      const std::vector<std::string>& chunks) {
  // The outage: the first send fails and every chunk lands in the backlog.
  connection->failing = true;
  co_await uplink.hand_over(std::make_shared<ConnectionShare>(connection));
  // The size passed along is that of the raw audio in the chunk, not the length of the encoded
  // message.
  for (const auto& message : chunks) co_await uplink.buffer_message(message, gemini::kChunkBytes);
  connection->failing = false;
  // Made before the counter and the clock are read, so that its own allocation stays out of the
  // figures.
  auto share = std::make_shared<ConnectionShare>(connection);
  const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
  const auto start = std::chrono::steady_clock::now();
  co_await uplink.hand_over(std::move(share));
  // Braced initialisers run left to right: the clock stops first, then the allocations are read.
  Round r{std::chrono::steady_clock::now() - start, g_allocations.load(std::memory_order_relaxed) - before};
  // A partial replay would look like a fast one, so the run is ended instead of reporting it.
  if (uplink.backlog_size() != 0) throw std::runtime_error("backlog not replayed");
  co_return r;
}

// Send results are not looked at, so the connection must not be `failing`; a new Fixture starts
// that way.
runtime::Async<Round> direct_round(std::shared_ptr<MemoryConnection> connection, const std::vector<std::string>& chunks) {
  const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
  const auto start = std::chrono::steady_clock::now();
  for (const auto& message : chunks) co_await connection->send_text(message);
  co_return Round{std::chrono::steady_clock::now() - start, g_allocations.load(std::memory_order_relaxed) - before};
}

// Member order matters: destruction runs backwards, so the uplink goes first, then the channel
// ends, and the runtime whose clock it was given goes last.
struct Fixture {
  runtime::Runtime rt{runtime::Runtime::Options{.threads = 1, .blocking_threads = 1}};
  std::shared_ptr<MemoryConnection> connection = std::make_shared<MemoryConnection>();
  std::vector<std::string> chunks = encoded_chunks();
  runtime::Sender<gemini::ConnectionRef> writers_tx;
  runtime::Sender<UplinkAudio> uplink_tx;
  runtime::Sender<SessionControl> control_tx;
  runtime::Receiver<gemini::UplinkNotice> notices_rx;
  std::unique_ptr<gemini::GeminiUplink> uplink;

  // Each channel is split: the uplink gets one half and the fixture keeps the other, so both ends
  // stay alive for the whole benchmark.
  Fixture() {
    auto [wtx, wrx] = runtime::channel<gemini::ConnectionRef>(gemini::kWriterCapacity);
    auto [utx, urx] = new_uplink_channel();
    auto [ctx, crx] = new_control_channel();
    auto [ntx, nrx] = runtime::channel<gemini::UplinkNotice>(gemini::kNoticeCapacity);
    writers_tx = std::move(wtx);
    uplink_tx = std::move(utx);
    control_tx = std::move(ctx);
    notices_rx = std::move(nrx);
    uplink = std::make_unique<gemini::GeminiUplink>(nullptr, std::move(wrx), std::move(urx), std::move(crx),
                                                    std::move(ntx), runtime::CancellationToken(), rt.clock());
  }
};

// Averages over rounds, then over chunks: 5000 allocations in 10 rounds are 500 a round and 5 per
// chunk.
void report(benchmark::State& state, std::uint64_t allocations, std::int64_t rounds) {
  state.counters["allocs_per_chunk"] =
      static_cast<double>(allocations) / static_cast<double>(rounds) / static_cast<double>(kChunks);
}

void BM_GeminiHandOverReplay100(benchmark::State& state) {
  Fixture f;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    Round r = f.rt.block_on(hand_over_round(*f.uplink, f.connection, f.chunks));
    // The library expects seconds here, which is the default unit of duration<double>.
    state.SetIterationTime(std::chrono::duration<double>(r.elapsed).count());
    allocations += r.allocations;
  }
  report(state, allocations, state.iterations());
}
// Without manual time the library would use its own clock, and the filling of the backlog would
// count as well.
BENCHMARK(BM_GeminiHandOverReplay100)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Yardstick: the same 100 frames sent one after the other.
void BM_DirectSend100(benchmark::State& state) {
  // A fixture of its own keeps the yardstick free of any state left by the replay benchmark.
  Fixture f;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    Round r = f.rt.block_on(direct_round(f.connection, f.chunks));
    state.SetIterationTime(std::chrono::duration<double>(r.elapsed).count());
    allocations += r.allocations;
  }
  report(state, allocations, state.iterations());
}
// Manual time here too, so that block_on stays out of both figures and their ratio compares like
// with like.
BENCHMARK(BM_DirectSend100)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velm::providers

BENCHMARK_MAIN();
