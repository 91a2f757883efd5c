#include "meeting_workers.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "velm/shared-types/log.h"

namespace velm::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 100ms;                 // the ducking worker's sleep
constexpr auto kRecheckAfter = 150ms;         // of ticks since the last re-check: every third tick
constexpr auto kCaptureWait = 20ms;           // the captures' buffer: drained once per wait; a silent app yields a block
constexpr std::size_t kChunkLimit = 48'000;   // one second per chunk at most
constexpr std::size_t kSilenceFrames = 960;   // 20 ms

spdlog::logger& mute_log() {
  static const auto log = velm::log::logger("velm_platform::mute");
  return *log;
}

spdlog::logger& loopback_log() {
  static const auto log = velm::log::logger("velm_platform::loopback");
  return *log;
}

std::string exe_of(const ProcessTable& table, const AppStream& stream) {
  const auto found = table.find(stream.pid);
  return ascii_lower(found != table.end() ? found->second.exe : stream.binary);
}

const AppStream* find_stream(const std::vector<AppStream>& streams, std::uint32_t id) {
  const auto found = std::ranges::find(streams, id, &AppStream::id);
  return found == streams.end() ? nullptr : &*found;
}

// The captures of the app's tree, one per render stream, each with what it
// delivered since the last mix.
class TreeCapture {
 public:
  TreeCapture(DeviceWorld& world, MeetingCells& cells, const ProcessSource& processes, std::uint32_t root)
      : world_(world), cells_(cells), tree_(processes, root) {
    mixed_.reserve(kChunkLimit);
  }

  // Attaches to the tree's streams that have no capture yet; false when one
  // could not be attached (it is tried again).
  bool refresh() {
    bool all = true;
    for (const AppStream& stream : tree_.select(world_.app_streams(Flow::Render))) {
      if (std::ranges::find(attached_, stream.id, &Attached::id) != attached_.end()) continue;
      auto capture = world_.open_app_capture(stream);
      if (!capture) {
        velm::log::debug(loopback_log(), "app stream not captured", velm::log::kv("stream", stream.id),
                         velm::log::kv("error", capture.error()));
        all = false;
        continue;
      }
      velm::log::info(loopback_log(), "capturing app stream", velm::log::kv("stream", stream.id),
                      velm::log::kv("pid", stream.pid));
      Attached attached{stream.id, std::move(*capture), cells_.gain(stream.id), {}};
      attached.pending.reserve(kChunkLimit);
      attached_.push_back(std::move(attached));
    }
    return all;
  }

  // Waits for the first capture (or the time-out) and drains every capture.
  // A failed capture is dropped; true when one was.
  bool drain(runtime::Clock& clock, std::chrono::milliseconds wait) {
    if (attached_.empty()) {
      clock.sleep_for(wait);
      return false;
    }
    attached_.front().capture->wait(wait);
    const auto before = attached_.size();
    std::erase_if(attached_, [&](Attached& attached) { return !read_all(attached); });
    return attached_.size() != before;
  }

  // The sum of what every capture delivered, each at its gain, or an empty
  // span; the pending samples are consumed.
  std::span<float> mix() {
    std::size_t frames = 0;
    for (const Attached& attached : attached_) frames = std::max(frames, attached.pending.size());
    mixed_.assign(frames, 0.0F);
    for (Attached& attached : attached_) {
      apply_capture_gain(attached.pending, *attached.gain, cells_.recheck);
      for (std::size_t i = 0; i < attached.pending.size(); ++i) mixed_[i] += attached.pending[i];
      attached.pending.clear();
    }
    if (attached_.size() > 1) {
      for (float& sample : mixed_) sample = std::clamp(sample, -1.0F, 1.0F);
    }
    mixed_timestamp_ = std::exchange(first_timestamp_, 0);
    return mixed_;
  }

  // The capture time of the last mix's first sample; 0 when unknown.
  [[nodiscard]] std::uint64_t mixed_timestamp() const { return mixed_timestamp_; }

 private:
  struct Attached {
    std::uint32_t id;
    std::unique_ptr<DeviceStream> capture;
    SharedGain gain;
    std::vector<float> pending;  // at most one chunk; a longer backlog is dropped
  };

  bool read_all(Attached& attached) {
    for (;;) {
      const auto packet = attached.capture->next_packet();
      if (!packet) {
        velm::log::info(loopback_log(), "app stream capture ended", velm::log::kv("stream", attached.id),
                        velm::log::kv("error", packet.error()));
        return false;
      }
      if (!*packet) return true;
      const CapturePacket& got = **packet;
      if (attached.pending.empty() && got.timestamp_ns != 0) first_timestamp_ = got.timestamp_ns;
      const std::size_t room = kChunkLimit - attached.pending.size();
      const std::size_t frames = std::min(room, got.frames);
      if (got.data != nullptr) {
        attached.pending.insert(attached.pending.end(), got.data, got.data + frames);
      } else {
        attached.pending.resize(attached.pending.size() + frames, 0.0F);
      }
      if (!attached.capture->release_packet()) return false;
    }
  }

  DeviceWorld& world_;
  MeetingCells& cells_;
  TreeStreams tree_;
  std::vector<Attached> attached_;
  std::vector<float> mixed_;
  std::uint64_t first_timestamp_ = 0;  // of the first sample pending
  std::uint64_t mixed_timestamp_ = 0;
};

}  // namespace

std::string stream_instance_id(const AppStream& stream) { return fmt::format("{}/{}", stream.pid, stream.id); }

std::vector<AppStream> TreeStreams::select(const std::vector<AppStream>& streams) {
  std::erase_if(judged_, [&](const auto& entry) { return find_stream(streams, entry.first) == nullptr; });
  std::vector<AppStream> inside;
  bool fresh = false;
  for (const AppStream& stream : streams) {
    auto judged = judged_.find(stream.id);
    if (judged == judged_.end()) {
      if (!std::exchange(fresh, true)) table_ = processes_();
      judged = judged_.emplace(stream.id, in_process_tree(stream.pid, root_, table_)).first;
    }
    if (judged->second) inside.push_back(stream);
  }
  return inside;
}

std::string TreeStreams::exe(const AppStream& stream) const { return exe_of(table_, stream); }

// ---- ducking ----

void put_back_leftovers(DeviceWorld& world, Ledger& ledger, const ProcessTable& table) {
  if (ledger.leftover().empty()) return;
  const std::vector<AppStream> streams = world.app_streams(Flow::Render);
  const std::vector<LedgerEntry> live = ledger.live();
  std::vector<AppStreamVolume> candidates;
  for (const AppStream& stream : streams) {
    std::string id = stream_instance_id(stream);
    // This run's own ducking is not a leftover to put back.
    if (std::ranges::find(live, id, &LedgerEntry::instance_id) != live.end()) continue;
    candidates.push_back({std::move(id), exe_of(table, stream), stream.volume});
  }
  ledger.put_back_leftovers(candidates, [&](const AppStreamVolume& candidate, float volume) {
    const auto stream = std::ranges::find(streams, candidate.instance_id, stream_instance_id);
    return stream != streams.end() && world.set_app_volume(*stream, volume).has_value();
  });
}

SharedGain MeetingCells::gain(std::uint32_t stream_id) {
  const std::lock_guard lock(mutex_);
  auto [entry, added] = gains_.try_emplace(stream_id);
  if (added) entry->second = std::make_shared<std::atomic<float>>(initial_);
  return entry->second;
}

void MeetingCells::set_all(float gain) {
  const std::lock_guard lock(mutex_);
  initial_ = gain;
  for (auto& [id, cell] : gains_) cell->store(gain);
}

Ducker::Ducker(DeviceWorld& world, Ledger& ledger, ProcessSource processes, std::uint32_t root,
               std::shared_ptr<MeetingCells> cells)
    : world_(world), ledger_(ledger), tree_(std::move(processes), root), cells_(std::move(cells)) {}

void Ducker::pass() {
  for (const AppStream& stream : tree_.select(world_.app_streams(Flow::Render))) {
    if (std::ranges::find(ducked_, stream.id, [](const Ducked& d) { return d.stream.id; }) != ducked_.end()) continue;
    Ducked ducked{stream, tree_.exe(stream), stream_instance_id(stream), stream.volume};
    if (const auto known = remembered_.find(ducked.exe); known != remembered_.end() && is_ducked_volume(stream.volume)) {
      ducked.restore = known->second;
    }
    ledger_.add({ducked.exe, ducked.instance_id, ducked.restore});
    if (auto set = world_.set_app_volume(stream, kDuckedVolume); !set) {
      velm::log::debug(mute_log(), "could not turn a meeting app session down", velm::log::kv("error", set.error()));
      ledger_.remove(ducked.instance_id);
      continue;
    }
    remembered_.insert_or_assign(ducked.exe, ducked.restore);
    cells_->gain(stream.id)->store(ducked.restore / kDuckedVolume);
    ducked_.push_back(std::move(ducked));
  }
}

void Ducker::recheck() {
  if (ducked_.empty()) return;
  const std::vector<AppStream> streams = world_.app_streams(Flow::Render);
  std::erase_if(ducked_, [&](Ducked& ducked) {
    const AppStream* now = find_stream(streams, ducked.stream.id);
    if (now == nullptr) {
      ledger_.retire(ducked.instance_id);
      return true;
    }
    if (is_ducked_volume(now->volume)) return false;
    ducked.restore = now->volume;
    remembered_.insert_or_assign(ducked.exe, now->volume);
    cells_->gain(ducked.stream.id)->store(now->volume / kDuckedVolume);
    ledger_.remove(ducked.instance_id);
    ledger_.add({ducked.exe, ducked.instance_id, now->volume});
    (void)world_.set_app_volume(*now, kDuckedVolume);
    return false;
  });
}

void Ducker::put_back() {
  for (const Ducked& ducked : ducked_) {
    if (world_.set_app_volume(ducked.stream, ducked.restore)) {
      ledger_.remove(ducked.instance_id);
    } else {
      ledger_.retire(ducked.instance_id);
    }
  }
  ducked_.clear();
  platform::put_back_leftovers(world_, ledger_, tree_.processes()());
}

void meeting_volume_worker(WorkerContext& ctx, Ducker& ducker, MeetingCells& cells) {
  if (auto reachable = ctx.world->reachable(); !reachable) {
    velm::log::warn(mute_log(), "meeting app volume cannot be changed", velm::log::kv("error", reachable.error()));
    return ctx.ready.report({});
  }
  ducker.pass();
  ctx.ready.report({});
  auto since_recheck = std::chrono::nanoseconds::zero();
  while (!ctx.stopping()) {
    ctx.clock->sleep_for(kTick);
    if (ctx.stopping()) break;
    if (since_recheck < kRecheckAfter && !cells.recheck.exchange(false)) {
      since_recheck += kTick;
      continue;
    }
    ducker.recheck();
    ducker.pass();
    since_recheck = std::chrono::nanoseconds::zero();
  }
  cells.set_all(0.0F);
  ducker.put_back();
}

// ---- capture ----

void apply_capture_gain(std::span<float> chunk, const std::atomic<float>& shared_gain, std::atomic<bool>& recheck) {
  float gain = shared_gain.load(std::memory_order_relaxed);
  float peak = 0.0F;
  for (const float sample : chunk) {
    if (!std::isnan(sample)) peak = std::max(peak, std::abs(sample));
  }
  if (gain > 1.0F && peak * gain > kUnduckedPeak) {
    recheck = true;
    gain = 1.0F;
  }
  for (float& sample : chunk) sample = std::clamp(sample * gain, -1.0F, 1.0F);
}

void meeting_capture_worker(WorkerContext& ctx, MeetingCells& cells, audio::FanOut& fan_out,
                            const ProcessSource& processes, std::uint32_t root) {
  if (auto reachable = ctx.world->reachable(); !reachable) return ctx.ready.report(std::unexpected(reachable.error()));
  runtime::Clock& clock = *ctx.clock;
  TreeCapture tree(*ctx.world, cells, processes, root);
  DeviceCounter& streams_changed = *ctx.world->app_stream_counter();
  std::uint64_t seen = streams_changed.load();
  bool retry = !tree.refresh();
  ctx.ready.report({});
  const std::vector<float> silence(kSilenceFrames, 0.0F);
  auto pushed = clock.now();
  while (!ctx.stopping()) {
    const bool lost = tree.drain(clock, kCaptureWait);
    const std::span<float> chunk = tree.mix();
    const auto now = clock.now();
    if (!chunk.empty()) {
      const std::uint64_t stamp = tree.mixed_timestamp() != 0 ? tree.mixed_timestamp() : monotonic_now_ns();
      audio::fan_out_push(fan_out, chunk, stamp);
      pushed = now;
    } else if (now - pushed >= kCaptureWait) {
      audio::fan_out_push(fan_out, silence, monotonic_now_ns());
      pushed = now;
    }
    // New streams of the tree are attached when the server tells of a
    // change; a lost capture is attached again (the stream moved).
    if (lost || retry || streams_changed.load() != seen) {
      seen = streams_changed.load();
      retry = !tree.refresh();
    }
  }
}

}  // namespace velm::platform
