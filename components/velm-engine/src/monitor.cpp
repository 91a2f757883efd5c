// The session's watchers: the monitor (levels, metrics, stream states,
// the virtual cable and the device streams) and the voice-io watch.
#include <array>

#include "common.h"
#include "engine_parts.h"
#include "velm/shared-types/log.h"
#include "velm/velm-audio/error.h"
#include "velm/velm-runtime/inbox.h"
#include "velm/velm-runtime/interval.h"

namespace velm::engine {

namespace {

// Watches a running session and turns what it sees into state changes, alerts and meter events.
// session_monitor waits for a stop, a stream update or a tick and hands the last two to one
// Monitor, whose fields remember between ticks what has already been reported. Updates write the
// stream's state into the session; ticks read the audio counters and, less often, the devices.
// Separately, voice_io_watch waits for the single answer to opening the voice stream and either
// marks the voice ready or raises an alert.
constexpr auto kTick = std::chrono::milliseconds(66);
constexpr std::uint64_t kChecksEvery = 30;   // ticks, about 2 s
constexpr std::uint64_t kMetricsEvery = 15;  // ticks, about 1 s
constexpr std::uint64_t kSilentFramesBeforeAsking = 1500;
constexpr auto kUnreadBeforeAlert = std::chrono::seconds(5);

enum class Transition { running_again, stopped, unchanged };

// Gives each notice kind a plain function, so its address fits both the stream table and
// clear_where.
template <class Kind>
bool is(const Notice& n) {
  return std::holds_alternative<Kind>(n);
}

std::string meeting_app_name(SessionCell& session) {
  return session.update([](const SessionSnapshot& s) { return s.meeting ? s.meeting->name : std::string(); });
}

// A device stream of the graph: how to find whether it runs and which
// alert stands for it.
struct WatchedStream {
  std::string_view label;
  // Called only when the stream is reported stopped, so the notice carries the meeting name of
  // that moment.
  Notice (*build_notice)(SessionCell&);
  // Matches by kind and ignores the name inside, so an alert raised under an earlier app name is
  // cleared too.
  bool (*matches_kind)(const Notice&);
};

// The order must match the running array in check_streams: the same index picks the stream's
// state, its failure count, its reported flag and its entry here.
const std::array<WatchedStream, 3> kWatchedStreams = {{
    {"virtual mic feed", [](SessionCell& s) -> Notice { return notice::VirtualMicNotFed{meeting_app_name(s)}; },
     &is<notice::VirtualMicNotFed>},
    {"meeting capture", [](SessionCell& s) -> Notice { return notice::MeetingCaptureFailed{meeting_app_name(s)}; },
     &is<notice::MeetingCaptureFailed>},
    {"voice io", [](SessionCell&) -> Notice { return notice::AudioDeviceFailed{"audio.device_unavailable"}; },
     &is<notice::AudioDeviceFailed>},
}};

void report_device_stream(SessionCell& session, AlertBoard& alerts, Transition transition,
                          const WatchedStream& stream) {
  if (transition == Transition::unchanged) return;
  if (transition == Transition::stopped) {
    velm::log::warn(engine_log(), "device stream stopped", velm::log::kv("stream", stream.label));
    alerts.raise(stream.build_notice(session), AlertSeverity::error);
  } else {
    velm::log::info(engine_log(), "device stream running again", velm::log::kv("stream", stream.label));
    alerts.clear_where(stream.matches_kind);
  }
}

// Running, stopped, or absent (no handle, or the stream is gone).
std::optional<bool> stream_running(const std::weak_ptr<Guarded<std::unique_ptr<audio::AudioStream>>>& weak) {
  // Only a weak reference is kept, so watching never keeps a stream alive; an owner that is gone
  // counts as absent, not as stopped.
  const auto shared = weak.lock();
  if (!shared) return std::nullopt;
  auto stream = shared->lock();
  if (!*stream) return std::nullopt;
  return (*stream)->is_running();
}

std::optional<bool> voice_io_running(VoiceIoSlot& slot) {
  auto io = slot.lock();
  if (!io->stream) return std::nullopt;
  return io->stream->is_running();
}

class Monitor {
 public:
  explicit Monitor(MonitorParts parts) : p_(std::move(parts)) {}

  // Stores the update under its side, then lets the status decide the alert: streaming clears,
  // failed raises, and other statuses leave the alerts alone. The state is published in each case.
  void on_update(const StreamStateUpdate& update) {
    p_.session->update([&update](SessionSnapshot& s) { s.side(update.kind) = update; });
    if (update.status == StreamStatus::streaming) {
      // Clears only this side's provider failure; one on the other side stays up.
      p_.alerts->clear_where([side = update.kind](const Notice& n) {
        const auto* failed = std::get_if<notice::ProviderFailed>(&n);
        return failed != nullptr && failed->stream == side;
      });
    } else if (update.status == StreamStatus::failed) {
      // A failure without an error gets an empty code and therefore the error severity.
      std::string code = update.last_error ? update.last_error->code : std::string();
      const AlertSeverity severity =
          code == "provider.unsupported" ? AlertSeverity::warning : AlertSeverity::error;
      p_.alerts->raise(
          notice::ProviderFailed{update.provider.value_or(ProviderKind::mock), update.kind, std::move(code)},
          severity);
    }
    p_.session->publish();
  }

  void on_tick(const std::shared_ptr<audio::AudioCounters>& meeting_stats) {
    // Counted even without live audio, so the check and metrics rhythm does not restart when audio
    // appears.
    ++ticks_;
    // The shared pointer keeps this audio alive for the whole tick, even if the session lets go of
    // it meanwhile.
    const std::shared_ptr<LiveAudio> live = p_.live->get();
    if (!live) return;
    apply_channels(*p_.session, *p_.live, *p_.settings);
    const std::uint64_t them_backlog = live->them_stats->backlog.load(std::memory_order_relaxed);
    const std::uint64_t me_backlog = live->me_stats->backlog.load(std::memory_order_relaxed);
    raise_notice(*p_.alerts, StreamSide::them, them_backlog, too_fast_them_);
    raise_notice(*p_.alerts, StreamSide::me, me_backlog, too_fast_me_);
    check_system_audio(*meeting_stats);
    // Tick 30 runs the device checks and, as 30 is a multiple of 15, sends metrics as well.
    if (ticks_ % kChecksEvery == 0) check_cable_and_streams(*live);
    p_.sink->emit(Levels{meter(*live->them_stats, false), meter(*live->me_stats, false), meter(*live->them_stats, true),
                   meter(*live->me_stats, true)});
    if (ticks_ % kMetricsEvery == 0) p_.sink->emit(metrics_of(*live));
  }

 private:
  static LevelMeter meter(const StreamStats& stats, bool translated) {
    // Translated sound counts as active while its backlog is not zero; input uses the speaking
    // flag instead.
    if (translated) {
      return {stats.translated_level.load(std::memory_order_relaxed),
              stats.backlog.load(std::memory_order_relaxed) != 0};
    }
    return {stats.input_level.load(std::memory_order_relaxed), stats.speaking.load(std::memory_order_relaxed)};
  }

  // Asked once per session, when the meeting has sent only silence for a while.
  void check_system_audio(const audio::AudioCounters& meeting_stats) {
    if (system_audio_checked_ ||
        meeting_stats.silent_frames.load(std::memory_order_relaxed) <= kSilentFramesBeforeAsking) {
      return;
    }
    // Set before the query, so the permission is asked about once whatever the answer. A query
    // that fails falls through to the alert, just like a permission that is not granted.
    system_audio_checked_ = true;
    const auto state = p_.backend->permission_status(PermissionKind::system_audio);
    if (state && *state == audio::PermissionState::Granted) return;
    p_.alerts->raise(notice::PermissionMissing{PermissionKind::system_audio}, AlertSeverity::warning);
  }

  void check_cable_and_streams(LiveAudio& live) {
    const SessionSnapshot session = p_.session->snapshot();
    const ChannelState& c = session.channels;
    // An unread virtual mic matters only if there is something to hear: a language with a voice,
    // speaking switched on, the mic not muted, the feed open and the session live. If one of these
    // is missing, check_reader resets its wait.
    const bool speaking_on = has_voice(session.languages.theirs) && c.speak_mode != SpeakMode::off && !c.mic_muted &&
                             live.feed_open && session.status == SessionStatus::live;
    const std::string app_name = session.meeting ? session.meeting->name : std::string();
    const audio::DeviceReport report = p_.backend->device_report();
    check_feed(report.feed_in_use, app_name);
    check_reader(speaking_on && !report.virtual_mic_in_use, app_name);
    check_streams(live);
  }

  void check_feed(bool in_use, const std::string& app_name) {
    // Acts only on a change, so the alert is raised once while the feed stays in use and cleared
    // once afterwards.
    if (in_use == feed_selected_reported_) return;
    feed_selected_reported_ = in_use;
    if (in_use) {
      velm::log::warn(engine_log(), "an app plays into the virtual mic's feed", velm::log::kv("app", app_name));
      p_.alerts->raise(notice::VirtualMicFeedSelected{app_name}, AlertSeverity::warning);
    } else {
      p_.alerts->clear_where(&is<notice::VirtualMicFeedSelected>);
    }
  }

  void check_reader(bool unread, const std::string& app_name) {
    if (!unread) {
      // One check that is not unread starts the wait afresh, and a later unread spell can alert
      // again.
      unread_since_.reset();
      unread_reported_ = false;
      p_.alerts->clear_where(&is<notice::VirtualMicNotSelected>);
      return;
    }
    const runtime::TimePoint now = p_.clock->now();
    if (!unread_since_) unread_since_ = now;
    // Checks come about 1.98 s apart, so with the first unread one at 0 s the next are near 2, 4
    // and 6 s, and the alert comes at the fourth.
    if (unread_reported_ || now - *unread_since_ < kUnreadBeforeAlert) return;
    unread_reported_ = true;
    velm::log::warn(engine_log(), "speak is on but no app reads the virtual mic", velm::log::kv("app", app_name));
    p_.alerts->raise(notice::VirtualMicNotSelected{app_name}, AlertSeverity::warning);
  }

  // Reports a stream as stopped after two failed checks in a row, and as running again after one
  // good check. For example, running, stopped, stopped, stopped, running gives a stop report at
  // the third check and a recovery at the fifth.
  void check_streams(LiveAudio& live) {
    const std::array<std::optional<bool>, 3> running = {stream_running(live.feed_stream),
                                                        stream_running(live.meeting_stream),
                                                        voice_io_running(*live.voice_io_slot)};
    for (std::size_t i = 0; i < running.size(); ++i) {
      Transition transition = Transition::unchanged;
      // An absent stream counts as running: it resets the count and also ends an alert already
      // raised for it.
      if (running[i].value_or(true)) {
        failures_[i] = 0;
        if (stream_reported_[i]) {
          stream_reported_[i] = false;
          transition = Transition::running_again;
        }
      } else if (++failures_[i] >= 2 && !stream_reported_[i]) {
        stream_reported_[i] = true;
        transition = Transition::stopped;
      }
      report_device_stream(*p_.session, *p_.alerts, transition, kWatchedStreams[i]);
    }
  }

  MonitorParts p_;
  std::uint64_t ticks_ = 0;
  bool too_fast_them_ = false;
  bool too_fast_me_ = false;
  bool system_audio_checked_ = false;
  bool feed_selected_reported_ = false;
  std::optional<runtime::TimePoint> unread_since_;
  bool unread_reported_ = false;
  std::array<std::uint32_t, 3> failures_{};
  std::array<bool, 3> stream_reported_{};
};

}  // namespace

runtime::Async<void> session_monitor(MonitorParts parts, runtime::Receiver<StreamStateUpdate> updates,
                                     std::shared_ptr<audio::AudioCounters> meeting_stats,
                                     runtime::CancellationToken stop) {
  // Must come before the Monitor is built, because parts is moved into it and its clock would be
  // gone.
  runtime::Interval ticks(parts.clock, kTick, runtime::MissedTicks::burst);
  Monitor monitor(std::move(parts));
  runtime::Inbox inbox(std::move(updates));
  for (;;) {
    co_await runtime::ready(stop.when_cancelled(), inbox.when_readable(), ticks.when_due());
    // Looked at before the inbox and the tick, so no update or tick is handled once a stop is
    // seen.
    if (stop.is_cancelled()) co_return;
    // Updates first, one at a time, so a due tick still comes next.
    if (auto update = inbox.take()) monitor.on_update(*update);
    if (ticks.poll()) monitor.on_tick(meeting_stats);
  }
}

runtime::Async<void> voice_io_watch(VoiceIoReply reply, std::shared_ptr<AlertBoard> alerts,
                                    std::shared_ptr<StreamStats> them_stats, runtime::CancellationToken stop) {
  runtime::Inbox inbox(std::move(reply));
  runtime::Async<runtime::Take<VoiceIoResult>> wait = inbox.recv(stop.when_cancelled());
  runtime::Take<VoiceIoResult> result = co_await std::move(wait);
  if (stop.is_cancelled() || !result) co_return;  // stopped, or the open ended without answering
  if (*result) {
    them_stats->voice_ready.store(true);
    co_return;
  }
  const audio::AudioError& error = result->error();
  // A denied permission names the permission to grant; other errors become a device failure
  // carrying the error's code.
  Notice notice = error.kind == audio::AudioError::Kind::PermissionDenied
                      ? Notice(notice::PermissionMissing{error.permission})
                      : Notice(notice::AudioDeviceFailed{std::string(audio::audio_error_code(error))});
  alerts->raise(std::move(notice), AlertSeverity::error);
}

}  // namespace velm::engine
