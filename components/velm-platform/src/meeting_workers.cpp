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
constexpr auto kCaptureWait = 20ms;           // the worker's pace: a silent app yields a buffer per wait
constexpr auto kWatchWait = 100ms;            // the worker's pace while the world's thread moves the audio
constexpr unsigned kStatusEvery = 5;          // short waits between looks at captures the world feeds itself
constexpr std::size_t kChunkLimit = 48'000;   // one second ahead of the slowest capture at most
constexpr std::uint64_t kRate = 48'000;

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

const AppStream* find_stream(const std::vector<AppStream>& streams, StreamKey key) {
  const auto found = std::ranges::find(streams, key, stream_key);
  return found == streams.end() ? nullptr : &*found;
}

// The captures of the app's tree, one per render stream, each feeding the
// mix through its own source.
class TreeCapture {
 public:
  TreeCapture(DeviceWorld& world, MeetingCells& cells, MeetingMix& mix, const ProcessSource& processes,
              std::uint32_t root)
      : world_(world), cells_(cells), mix_(mix), tree_(processes, root) {}

  // Attaches to the tree's streams that have no capture yet, or that moved
  // to another device since: PipeWire keeps a capture whose stream moved
  // (or had no device yet, as after a restart) but feeds it nothing. False
  // when one could not be attached (it is tried again), or the server cannot
  // be reached: the streams come back with it.
  bool refresh() {
    if (!world_.reachable()) return false;
    bool all = true;
    for (const AppStream& stream : tree_.select(world_.app_streams(Flow::Render))) {
      const auto known = std::ranges::find(attached_, stream_key(stream), &Attached::key);
      if (known != attached_.end()) {
        if (known->device == stream.device) continue;
        velm::log::info(loopback_log(), "app stream moved", velm::log::kv("stream", stream.id),
                        velm::log::kv("device", stream.device));
        drop(*known);
        attached_.erase(known);
      }
      auto capture = world_.open_app_capture(stream);
      if (!capture) {
        velm::log::debug(loopback_log(), "app stream not captured", velm::log::kv("stream", stream.id),
                         velm::log::kv("error", capture.error()));
        all = false;
        continue;
      }
      velm::log::info(loopback_log(), "capturing app stream", velm::log::kv("stream", stream.id),
                      velm::log::kv("pid", stream.pid));
      Attached attached{stream_key(stream), stream.device, mix_.add(cells_.gain(stream)), std::move(*capture), false};
      attached.on_loop = attached.capture->attach(*attached.source);
      attached_.push_back(std::move(attached));
    }
    return all;
  }

  [[nodiscard]] bool all_on_loop() const { return std::ranges::all_of(attached_, &Attached::on_loop); }

  // Waits for the first capture (or the time-out); then moves the audio of
  // the captures the world does not move itself, and with `check` looks at
  // the others. A failed capture is dropped; true when one was.
  bool pass(runtime::Clock& clock, std::chrono::milliseconds wait, bool check) {
    if (attached_.empty()) {
      clock.sleep_for(wait);
      return false;
    }
    attached_.front().capture->wait(wait);
    const auto before = attached_.size();
    std::erase_if(attached_, [&](Attached& attached) {
      const auto running = attached.on_loop ? (check ? attached.capture->status() : std::expected<void, AudioError>{})
                                            : read_all(attached);
      if (running) return false;
      velm::log::info(loopback_log(), "app stream capture ended", velm::log::kv("stream", attached.key.first),
                      velm::log::kv("error", running.error()));
      drop(attached);
      return true;
    });
    return attached_.size() != before;
  }

 private:
  struct Attached {
    StreamKey key;
    std::uint32_t device;  // as listed when it was attached
    std::unique_ptr<MeetingMix::Source> source;  // outlives the capture that feeds it
    std::unique_ptr<DeviceStream> capture;
    bool on_loop;  // the world's thread feeds the source
  };

  // The capture goes before its source, which the loop thread may be feeding.
  static void drop(Attached& attached) { attached.capture.reset(); }

  static std::expected<void, AudioError> read_all(Attached& attached) {
    for (;;) {
      const auto packet = attached.capture->next_packet();
      if (!packet) return std::unexpected(packet.error());
      if (!*packet) return {};
      attached.source->on_packet(**packet);
      if (auto released = attached.capture->release_packet(); !released) return released;
    }
  }

  DeviceWorld& world_;
  MeetingCells& cells_;
  MeetingMix& mix_;
  TreeStreams tree_;
  std::vector<Attached> attached_;
};

}  // namespace

std::string stream_instance_id(const AppStream& stream) { return fmt::format("{}/{}", stream.pid, stream.id); }

std::vector<AppStream> TreeStreams::select(const std::vector<AppStream>& streams) {
  std::erase_if(judged_, [&](const auto& entry) { return find_stream(streams, entry.first) == nullptr; });
  std::vector<AppStream> inside;
  bool fresh = false;
  for (const AppStream& stream : streams) {
    auto judged = judged_.find(stream_key(stream));
    if (judged == judged_.end()) {
      if (!std::exchange(fresh, true)) table_ = processes_();
      judged = judged_.emplace(stream_key(stream), in_process_tree(stream.pid, root_, table_)).first;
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

SharedGain MeetingCells::gain(const AppStream& stream) {
  const std::lock_guard lock(mutex_);
  auto [entry, added] = gains_.try_emplace(stream_key(stream));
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
    if (std::ranges::find(ducked_, stream_key(stream), [](const Ducked& d) { return stream_key(d.stream); }) !=
        ducked_.end()) {
      continue;
    }
    // PipeWire lists a new stream at volume 0 until its session manager
    // gives it one: that is no volume to put back at stop, and a silent
    // stream has nothing to turn down. A later pass takes it.
    if (stream.volume <= 0.0F) continue;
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
    cells_->gain(stream)->store(ducked.restore / kDuckedVolume);
    ducked_.push_back(std::move(ducked));
  }
}

void Ducker::recheck() {
  if (ducked_.empty()) return;
  const std::vector<AppStream> streams = world_.app_streams(Flow::Render);
  std::erase_if(ducked_, [&](Ducked& ducked) {
    const AppStream* now = find_stream(streams, stream_key(ducked.stream));
    if (now == nullptr) {
      ledger_.retire(ducked.instance_id);
      return true;
    }
    if (is_ducked_volume(now->volume)) return false;
    ducked.restore = now->volume;
    remembered_.insert_or_assign(ducked.exe, now->volume);
    cells_->gain(*now)->store(now->volume / kDuckedVolume);
    ledger_.remove(ducked.instance_id);
    ledger_.add({ducked.exe, ducked.instance_id, now->volume});
    (void)world_.set_app_volume(*now, kDuckedVolume);
    return false;
  });
}

void Ducker::put_back() {
  const std::vector<AppStream> streams = world_.app_streams(Flow::Render);
  for (const Ducked& ducked : ducked_) {
    const AppStream* now = find_stream(streams, stream_key(ducked.stream));
    if (now != nullptr && world_.set_app_volume(*now, ducked.restore)) {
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

void add_at_capture_gain(std::span<float> into, std::span<const float> chunk, const std::atomic<float>& shared_gain,
                         std::atomic<bool>& recheck) {
  float gain = shared_gain.load(std::memory_order_relaxed);
  float peak = 0.0F;
  for (const float sample : chunk) {
    if (!std::isnan(sample)) peak = std::max(peak, std::abs(sample));
  }
  if (gain > 1.0F && peak * gain > kUnduckedPeak) {
    recheck.store(true, std::memory_order_relaxed);
    gain = 1.0F;
  }
  for (std::size_t i = 0; i < chunk.size(); ++i) into[i] += std::clamp(chunk[i] * gain, -1.0F, 1.0F);
}

MeetingMix::MeetingMix(audio::FanOut& fan_out, std::atomic<bool>& recheck)
    : fan_out_(fan_out), recheck_(recheck), mixed_(kChunkLimit, 0.0F) {}

MeetingMix::Source::~Source() { mix_.remove(*this); }

std::unique_ptr<MeetingMix::Source> MeetingMix::add(SharedGain gain) {
  auto source = std::make_unique<Source>(*this, std::move(gain));
  const std::lock_guard lock(mutex_);
  sources_.push_back(source.get());
  return source;
}

void MeetingMix::remove(Source& source) {
  const std::lock_guard lock(mutex_);
  std::erase(sources_, &source);
  emit_ready();  // it may have been the one waited for
}

void MeetingMix::feed(Source& source, const CapturePacket& packet) {
  const std::lock_guard lock(mutex_);
  // Past a second ahead of the others, a backlog is dropped.
  const std::size_t frames = std::min(packet.frames, mixed_.size() - source.cursor_);
  if (source.cursor_ == 0 && stamp_ == 0) stamp_ = packet.timestamp_ns;
  if (packet.data != nullptr) {
    add_at_capture_gain(std::span(mixed_).subspan(source.cursor_, frames), std::span(packet.data, frames),
                        *source.gain_, recheck_);
  }
  source.cursor_ += frames;
  source.fed_ = true;
  filled_ = std::max(filled_, source.cursor_);
  fed_ = true;
  emit_ready();
}

void MeetingMix::emit_ready() {
  std::size_t ready = filled_;
  for (const Source* source : sources_) {
    const bool waited_for = (source->fed_ || source->kept_pace_) && source->cursor_ + kMixFrames >= filled_;
    if (waited_for) ready = std::min(ready, source->cursor_);
  }
  if (ready > 0) emit(ready);
}

void MeetingMix::emit(std::size_t frames) {
  for (float& sample : std::span(mixed_).first(frames)) sample = std::clamp(sample, -1.0F, 1.0F);
  audio::fan_out_push(fan_out_, std::span(mixed_).first(frames), stamp_ != 0 ? stamp_ : monotonic_now_ns());
  const std::size_t left = filled_ > frames ? filled_ - frames : 0;
  std::copy_n(mixed_.begin() + std::ptrdiff_t(frames), left, mixed_.begin());
  std::fill_n(mixed_.begin() + std::ptrdiff_t(left), std::max(filled_, frames) - left, 0.0F);
  filled_ = left;
  stamp_ = left > 0 && stamp_ != 0 ? stamp_ + frames * 1'000'000'000ULL / kRate : 0;
  for (Source* source : sources_) {
    source->cursor_ = source->cursor_ > frames ? source->cursor_ - frames : 0;
    source->kept_pace_ = std::exchange(source->fed_, false) || source->cursor_ > 0;
  }
}

bool MeetingMix::tick() {
  const std::lock_guard lock(mutex_);
  if (std::exchange(fed_, false)) {
    idle_ticks_ = 0;
    return true;
  }
  if (++idle_ticks_ >= 2) emit(filled_ > 0 ? filled_ : kMixFrames);
  return false;
}

void meeting_capture_worker(WorkerContext& ctx, MeetingCells& cells, audio::FanOut& fan_out,
                            const ProcessSource& processes, std::uint32_t root) {
  if (auto reachable = ctx.world->reachable(); !reachable) return ctx.ready.report(std::unexpected(reachable.error()));
  MeetingMix mix(fan_out, cells.recheck);
  TreeCapture tree(*ctx.world, cells, mix, processes, root);
  DeviceCounter& streams_changed = *ctx.world->app_stream_counter();
  std::uint64_t seen = streams_changed.load();
  bool retry = !tree.refresh();
  ctx.ready.report({});
  auto wait = kCaptureWait;
  for (unsigned waits = 1; !ctx.stopping(); ++waits) {
    // A capture the server dropped (its stream moved or ended) is seen at a
    // change of the streams, or within a few waits at the latest.
    const bool changed = streams_changed.load() != seen;
    const bool lost = tree.pass(*ctx.clock, wait, changed || wait == kWatchWait || waits % kStatusEvery == 0);
    // While the world's thread moves all the audio, the worker only watches;
    // once the app falls silent it waits short again to send silence.
    wait = mix.tick() && tree.all_on_loop() ? kWatchWait : kCaptureWait;
    if (lost || retry || changed) {
      seen = streams_changed.load();
      retry = !tree.refresh();
    }
  }
}

}  // namespace velm::platform
