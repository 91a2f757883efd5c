/*
 * Runs the program's audio on a DeviceWorld: it lists meeting apps and output devices, reports
 * device state, and opens streams whose work happens on their own threads. Each open call makes a
 * WorkerStream and hands worker bodies to start_worker, which starts a thread and waits for it to
 * report. Stopping or destroying the stream sets a shared flag and joins the threads. Workers hold
 * copies and shared pointers, not the backend, and share with it the output choice, the
 * refused-microphone flag and the volume ledger. Volumes left turned down earlier are retried at
 * construction and at each scan that reaches the server.
 */
#include "velm/velm-platform/device_backend.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "accessibility.h"
#include "meeting_workers.h"
#include "velm/shared-types/log.h"
#include "velm/shared-types/thread_name.h"
#include "workers.h"

namespace velm::platform {
namespace {

spdlog::logger& stream_log() {
  static const auto log = velm::log::logger("velm_platform::stream");
  return *log;
}

bool starts_with_any(std::string_view name, std::span<const std::string_view> prefixes) {
  return std::ranges::any_of(prefixes, [&](std::string_view prefix) { return ascii_prefix_equal(name, prefix); });
}

std::string_view text_or_none(const std::optional<std::string>& text) { return text ? *text : "none"; }

std::optional<std::filesystem::path> ledger_path(const std::optional<std::filesystem::path>& data_dir) {
  if (!data_dir) return std::nullopt;
  return *data_dir / "meeting-app-volumes.json";
}

// The thread frame of every worker: name, clock participation, the body, the
// "stopped on its own" warning and the alive flag.
template <typename Body>
void run_worker(std::string_view name, std::string_view label, WorkerContext ctx, Body& body) {
  // `name` is only a view that the thread keeps using, so callers must pass text that outlives the
  // worker, such as the string literals used below.
  velm::set_current_thread_name(name);
  const runtime::Clock::ThreadScope scope(*ctx.clock);
  // An exception that left the thread function would terminate the whole process, so a standard
  // exception ends just this worker and is logged.
  try {
    body(ctx);
  } catch (const std::exception& e) {
    velm::log::error(stream_log(), "audio worker panicked", velm::log::kv("stream", label),
                     velm::log::kv("error", std::string_view(e.what())));
  }
  if (!ctx.stopping()) velm::log::warn(stream_log(), "audio worker stopped on its own", velm::log::kv("stream", label));
  // The flag belongs to the stream, not to one worker: with two workers, the first to end makes
  // is_running() false even while the other still runs. It is cleared after a requested stop as
  // well, only without the warning.
  ctx.flags->alive = false;
}

}  // namespace

// ---- stream handle ----

WorkerStream::WorkerStream(std::string_view label, std::shared_ptr<StreamFlags> flags)
    : label_(label), flags_(std::move(flags)) {}

// Destroying a std::thread that was not joined terminates the process, so the handle stops and
// joins its workers before its members go away.
WorkerStream::~WorkerStream() { (void)stop(); }

std::string WorkerStream::describe() const {
  const std::lock_guard lock(workers_mutex_);
  return fmt::format("WorkerStream {{ label: {}, stop: {}, alive: {}, workers: {} }}", label_,
                     flags_->stop.load(), flags_->alive.load(), workers_.size());
}

// Can be called repeatedly: the first call takes the threads out of the list, and a later one
// finds it empty and returns at once. It blocks until each worker has noticed the flag and
// returned, so it must not be called from one of the stream's own workers, which would join
// itself.
std::expected<void, AudioError> WorkerStream::stop() {
  flags_->stop = true;
  std::vector<std::thread> workers;
  {
    const std::lock_guard lock(workers_mutex_);
    workers.swap(workers_);
  }
  // Joined without the mutex, so describe() and add_worker() are not held up while a worker winds
  // down.
  for (std::thread& worker : workers) worker.join();
  return {};
}

bool WorkerStream::is_running() const { return !flags_->stop.load() && flags_->alive.load(); }

void WorkerStream::add_worker(std::thread worker) {
  const std::lock_guard lock(workers_mutex_);
  workers_.push_back(std::move(worker));
}

// ---- backend ----

DeviceBackend::DeviceBackend(DeviceBackendOptions options)
    : options_(std::move(options)),
      output_(std::make_shared<OutputChoice>(options_.world->device_counter())),
      microphone_refused_(std::make_shared<std::atomic<bool>>(false)),
      ledger_(std::make_shared<Ledger>(ledger_path(options_.data_dir))) {
  // Needs ledger_ and options_ in place, so it runs in the body, after the member initialisers.
  // Entries that find no stream yet stay in the ledger for a later scan.
  put_back_leftovers();
}

void DeviceBackend::put_back_leftovers() const {
  // The usual case: with nothing left over, neither the process table nor the streams are read.
  if (ledger_->leftover().empty()) return;
  platform::put_back_leftovers(*options_.world, *ledger_, options_.processes());
}

// Checks the server first, so that an unreachable one gives an error and not an empty list that
// would look like "no meeting app runs". The put-back rides along because an app's next stream may
// have appeared since the last scan.
std::expected<std::vector<ScannedApp>, AudioError> DeviceBackend::scan() const {
  DeviceWorld& world = *options_.world;
  if (auto reachable = world.reachable(); !reachable) return std::unexpected(reachable.error());
  put_back_leftovers();
  return scan_meeting_apps(options_.processes(), app_streams());
}

// Returns the cached list, playing streams before recording ones, while the world's change counter
// stands still. The mutex is held through the listing, so concurrent callers wait for one result
// and never see a half-filled list.
std::vector<AppStream> DeviceBackend::app_streams() const {
  DeviceWorld& world = *options_.world;
  const std::uint64_t counter = world.app_stream_counter()->load();
  const std::lock_guard lock(streams_mutex_);
  if (streams_seen_ == counter) return streams_;
  // Taken before the listing: a change during it lists again next time.
  streams_seen_ = counter;
  streams_ = world.app_streams(Flow::Render);
  std::ranges::move(world.app_streams(Flow::Capture), std::back_inserter(streams_));
  return streams_;
}

// Turns the target into the process whose tree is captured. A pid must be in the process table; a
// bundle id must name a known app that the scan finds running. Only the bundle id path asks the
// server, so only it can fail because the server is unreachable.
std::expected<std::uint32_t, AudioError> DeviceBackend::capture_root(const audio::MeetingTarget& target) const {
  if (const auto* pid = std::get_if<audio::MeetingTarget::Pid>(&target.target)) {
    const ProcessTable table = options_.processes();
    if (!table.contains(pid->value)) {
      return std::unexpected(AudioError::meeting_app_not_found(fmt::format("pid {}", pid->value)));
    }
    const auto root = meeting_root(table, pid->value);
    // A browser's child process gives the browser's topmost process, so its sibling processes are
    // captured too. A pid that belongs to no known app is used as it is.
    return root ? root->pid : pid->value;
  }
  const std::string& bundle_id = std::get<audio::MeetingTarget::BundleId>(target.target).value;
  const KnownApp* app = app_for_bundle_id(bundle_id);
  if (app == nullptr) return std::unexpected(AudioError::meeting_app_not_found(bundle_id));
  auto scanned = scan();
  if (!scanned) return std::unexpected(scanned.error());
  // Compares addresses: both pointers lead to rows of the one table of known apps.
  const auto found = std::ranges::find(*scanned, app, &ScannedApp::app);
  if (found == scanned->end()) return std::unexpected(AudioError::meeting_app_not_found(bundle_id));
  return found->pid;
}

// Starts one worker and returns once it has reported that it is open. On any failure the whole
// stream is stopped, including workers started earlier on it, so a caller only has to pass the
// error on. The body is moved into the thread and must own or share whatever it uses.
template <typename Body>
std::expected<void, AudioError> DeviceBackend::start_worker(WorkerStream& stream, std::string_view name,
                                                            Body body) const {
  velm::log::info(stream_log(), "opening", velm::log::kv("stream", stream.label()), velm::log::kv("worker", name));
  auto channel = std::make_shared<ReadyChannel>();
  // Real time, not the backend's own clock, and taken before the thread starts, so the time to
  // start it counts towards the timeout.
  const auto deadline = std::chrono::steady_clock::now() + options_.open_timeout;
  try {
    stream.add_worker(std::thread(
        [name, label = stream.label(), body = std::move(body),
         ctx = WorkerContext{options_.world, options_.clock, stream.flags(), ReadySender(channel)}]() mutable {
          run_worker(name, label, std::move(ctx), body);
        }));
  } catch (const std::system_error& e) {
    (void)stream.stop();
    return std::unexpected(AudioError::platform(fmt::format("starting {}: {}", name, e.what()), 0));
  }
  ReadyResult result;
  const auto outcome = channel->wait_until(deadline, result);
  if (outcome == ReadyChannel::Outcome::Reported && result) {
    velm::log::info(stream_log(), "open", velm::log::kv("stream", stream.label()), velm::log::kv("worker", name));
    return {};
  }
  (void)stream.stop();
  // The worker has been joined by now. A reported error is passed on unchanged; anything else
  // becomes "did not open in time".
  if (outcome == ReadyChannel::Outcome::Reported) return std::unexpected(result.error());
  return std::unexpected(AudioError::device_unavailable(fmt::format("{} did not open in time", name)));
}

std::string DeviceBackend::describe() const {
  return fmt::format("{} {{ output: OutputChoice {{ preferred: {}, generation: {}, current: {} }} }}", options_.name,
                     text_or_none(output_->preferred.get()), output_->generation->load(),
                     text_or_none(output_->current.get()));
}

// Call start times are kept between calls, since the scan only tells whether an app is in a call
// now. A failed scan returns before they are touched, so they outlast a server outage.
std::expected<std::vector<audio::MeetingApp>, AudioError> DeviceBackend::meeting_apps() const {
  auto scanned = scan();
  if (!scanned) return std::unexpected(scanned.error());
  const std::int64_t now = std::max<std::int64_t>(0, options_.clock->unix_ms());
  const std::lock_guard lock(calls_mutex_);
  // Forgets apps that have left their call, so that the next call gets a new start time.
  std::erase_if(call_started_, [&](const auto& entry) {
    return std::ranges::none_of(*scanned, [&](const ScannedApp& app) { return app.in_call && app.app->bundle_id == entry.first; });
  });
  std::vector<audio::MeetingApp> apps;
  for (const ScannedApp& item : *scanned) {
    // A browser that merely runs says nothing about a meeting, so it is listed only while it
    // records or plays. Other known apps are listed whenever they run.
    if (item.app->is_browser && !item.in_call && !item.producing_audio) continue;
    audio::MeetingApp app{.bundle_id = std::string(item.app->bundle_id), .name = std::string(item.app->name),
                          .pid = item.pid, .in_call = item.in_call, .call_started_at_unix_ms = std::nullopt, .is_browser = item.app->is_browser,
                          .producing_audio = item.producing_audio};
    // try_emplace keeps an existing time: an app first seen in a call at 1000 still reports 1000
    // when asked at 4000. The time is therefore when a listing first saw the call, which can be
    // later than its real start.
    if (item.in_call) app.call_started_at_unix_ms = call_started_.try_emplace(app.bundle_id, now).first->second;
    apps.push_back(std::move(app));
  }
  return apps;
}

bool DeviceBackend::microphone_blocked() const { return microphone_refused_->load(); }

std::expected<audio::PermissionState, AudioError> DeviceBackend::permission_status(PermissionKind kind) const {
  // Denied only while the shared flag, handed to each microphone worker, is set. Other kinds are
  // granted without a check.
  if (kind == PermissionKind::microphone && microphone_blocked()) return audio::PermissionState::Denied;
  return audio::PermissionState::Granted;
}

audio::DeviceReport DeviceBackend::device_report() const {
  DeviceWorld& world = *options_.world;
  if (!world.reachable()) return audio::DeviceReport::without_sound_server();
  audio::DeviceReport report;
  if (const auto microphone = world.default_endpoint(Flow::Capture)) report.microphone = microphone->name;
  if (const auto output = resolve_output_endpoint(world, FollowChoice{output_})) {
    report.output = output->name;
    report.output_is_headphones = output->headphones;
  }
  const auto feed = find_endpoint_by_prefix(world, Flow::Render, kFeedPrefixes);
  const auto mic = find_endpoint_by_prefix(world, Flow::Capture, kMicPrefixes);
  // The prefix lists may match devices under other names; ready demands that both ends exist and
  // carry the names this program gives them.
  report.cable_ready =
      feed && mic && ascii_prefix_equal(feed->name, kFeedName) && ascii_prefix_equal(mic->name, kMicName);
  if (mic) {
    const std::vector<std::string> readers = world.foreign_streams(Flow::Capture, mic->id);
    // Counts readers without a name too, so the microphone can be in use while no reader is named.
    report.virtual_mic_in_use = !readers.empty();
    const auto named = std::ranges::find_if(readers, [](const std::string& reader) { return !reader.empty(); });
    if (named != readers.end()) report.virtual_mic_reader = *named;
  }
  report.feed_in_use = feed && !world.foreign_streams(Flow::Render, feed->id).empty();
  return report;
}

audio::AccessibilityPrefs DeviceBackend::accessibility_prefs() const { return desktop_accessibility_prefs(); }

std::expected<std::vector<audio::OutputDevice>, AudioError> DeviceBackend::output_devices() const {
  DeviceWorld& world = *options_.world;
  if (auto reachable = world.reachable(); !reachable) return std::unexpected(reachable.error());
  const auto fallback = world.default_endpoint(Flow::Render);
  std::vector<audio::OutputDevice> devices;
  for (EndpointInfo& endpoint : world.endpoints(Flow::Render)) {
    if (starts_with_any(endpoint.name, kCableRenderPrefixes)) continue;
    // Worked out before the id is moved into the result. When the system default is one of the
    // cable devices skipped above, no listed device is marked as default.
    const bool is_default = fallback && fallback->id == endpoint.id;
    devices.push_back({.uid = std::move(endpoint.id),
                       .name = std::move(endpoint.name),
                       .is_headphones = endpoint.headphones,
                       .is_system_default = is_default});
  }
  return devices;
}

void DeviceBackend::set_output_device(std::optional<std::string> id) const {
  // The choice is stored before the generation rises, so whoever sees the new number finds the new
  // choice already there. In the other order it could take the old device for the new generation.
  output_->preferred.set(std::move(id));
  output_->generation->fetch_add(1);
}

std::expected<std::unique_ptr<audio::AudioStream>, AudioError> DeviceBackend::open_meeting_capture(
    audio::MeetingTarget target, audio::FanOut sink) const {
  const auto root = capture_root(target);
  if (!root) return std::unexpected(root.error());
  velm::log::info(stream_log(), "meeting capture target",
                  velm::log::kv("target", audio::describe_meeting_target(target)), velm::log::kv("root", *root));
  auto stream = std::make_unique<WorkerStream>("process-loopback", std::make_shared<StreamFlags>());
  // Shared by the volume and capture workers and kept alive by whichever ends last.
  auto cells = std::make_shared<MeetingCells>();
  // With this variable present (any value) the app keeps its volume.
  if (std::getenv("VELM_WINDOWS_KEEP_APP_VOLUME") == nullptr) {
    auto volume = start_worker(*stream, "velm-meeting-volume",
                               [ledger = ledger_, processes = options_.processes, cells, root = *root](WorkerContext& ctx) {
                                 // The Ducker lives on the worker's own stack, and the captured
                                 // ledger pointer keeps the ledger it refers to alive, even if the
                                 // backend is gone.
                                 Ducker ducker(*ctx.world, *ledger, processes, root, cells);
                                 meeting_volume_worker(ctx, ducker, *cells);
                               });
    if (!volume) return std::unexpected(volume.error());
  }
  auto capture = start_worker(*stream, "velm-meeting-capture",
                              [cells, processes = options_.processes, root = *root,
                               fan_out = std::move(sink)](WorkerContext& ctx) mutable {
                                meeting_capture_worker(ctx, *cells, fan_out, processes, root);
                              });
  if (!capture) return std::unexpected(capture.error());
  return stream;
}

std::expected<std::unique_ptr<audio::AudioStream>, AudioError> DeviceBackend::open_voice_io(
    audio::FanOut microphone_sink, audio::Mixer playback_source) const {
  auto stream = std::make_unique<WorkerStream>("voice-io", std::make_shared<StreamFlags>());
  auto playback = start_worker(*stream, "velm-playback",
                               [choice = output_, mixer = std::move(playback_source)](WorkerContext& ctx) mutable {
                                 playback_worker(ctx, FollowChoice{std::move(choice)}, mixer);
                               });
  if (!playback) return std::unexpected(playback.error());
  // Both directions must open: if the microphone fails, start_worker also stops the playback that
  // is already running.
  auto microphone = start_worker(*stream, "velm-microphone",
                                 [choice = output_, refused = microphone_refused_,
                                  fan_out = std::move(microphone_sink)](WorkerContext& ctx) mutable {
                                   microphone_worker(ctx, *choice, fan_out, *refused);
                                 });
  if (!microphone) return std::unexpected(microphone.error());
  return stream;
}

std::expected<std::unique_ptr<audio::AudioStream>, AudioError> DeviceBackend::open_virtual_cable_feed(
    audio::Mixer source) const {
  auto stream = std::make_unique<WorkerStream>("virtual-cable-feed", std::make_shared<StreamFlags>());
  auto feed = start_worker(*stream, "velm-virtual-mic",
                           [mixer = std::move(source)](WorkerContext& ctx) mutable {
                             // Selects the device by name prefix and not by the user's output
                             // choice, so changing the output device does not redirect the feed.
                             playback_worker(ctx, ByPrefix{{kFeedPrefixes.begin(), kFeedPrefixes.end()}}, mixer);
                           });
  if (!feed) return std::unexpected(feed.error());
  return stream;
}

std::expected<void, AudioError> DeviceBackend::ensure_virtual_mic() const {
  return platform::ensure_virtual_mic(*options_.world);
}

}  // namespace velm::platform
