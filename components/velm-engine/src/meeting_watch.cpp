// For the engine's whole life: announces meeting apps that enter a call and
// reports changes of the system's accessibility preferences.
#include <set>

#include "engine_parts.h"
#include "velm/velm-runtime/interval.h"

namespace velm::engine {

// Announces a meeting app once it enters a call, by comparing each scan with the shared list in
// last_apps. A round notes the ids already in a call, scans through run_blocking, stores the new
// list and emits the difference. On rounds 1, 4, 7 and so on it also reads the accessibility
// preferences and emits them if they changed. Cancellation is looked at after the wait for a tick,
// so a round under way finishes first.
runtime::Async<void> meeting_watch_task(std::chrono::milliseconds period, runtime::CancellationToken token,
                                        std::shared_ptr<MeetingApps> last_apps,
                                        std::shared_ptr<audio::AudioBackend> backend,
                                        std::shared_ptr<EngineSink> sink, std::shared_ptr<runtime::Clock> clock) {
  runtime::Interval ticks(std::move(clock), period, runtime::MissedTicks::burst);
  std::uint64_t tick_count = 0;
  std::optional<audio::AccessibilityPrefs> reported;
  for (;;) {
    co_await runtime::ready(token.when_cancelled(), ticks.when_due());
    if (token.is_cancelled()) co_return;
    if (!ticks.poll()) continue;
    ++tick_count;

    std::set<std::string> in_call_before;
    for (const audio::MeetingApp& app : *last_apps->lock()) {
      if (app.in_call) in_call_before.insert(app.bundle_id);
    }
    auto scan = [backend] { return backend->meeting_apps(); };
    auto scanned = co_await runtime::run_blocking(std::move(scan));
    // A failed scan keeps the old list, so the next good one is still compared with the last known
    // calls.
    if (scanned && *scanned) {
      const std::vector<audio::MeetingApp>& apps = **scanned;
      *last_apps->lock() = apps;
      for (const audio::MeetingApp& app : apps) {
        if (app.in_call && !in_call_before.contains(app.bundle_id)) sink->emit(MeetingDetected{app});
      }
    }

    if (tick_count % 3 == 1) {
      auto read = [backend] { return backend->accessibility_prefs(); };
      auto prefs = co_await runtime::run_blocking(std::move(read));
      // Nothing is reported yet at the start, so the first successful read is emitted.
      if (prefs && reported != *prefs) {
        reported = *prefs;
        sink->emit(*prefs);
      }
    }
  }
}

}  // namespace velm::engine
