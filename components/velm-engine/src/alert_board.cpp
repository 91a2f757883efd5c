/*
 * Turns changes of the alert list into sink events, and decides from a side's queued speech when
 * its speaking-too-fast alert comes and goes.
 */
#include "alert_board.h"

#include "common.h"

namespace velm::engine {

AlertBoard::AlertBoard(std::shared_ptr<EngineSink> sink, std::shared_ptr<runtime::Clock> clock)
    : sink_(std::move(sink)), clock_(std::move(clock)) {}

std::string AlertBoard::raise(Notice notice, AlertSeverity severity) {
  auto alerts = alerts_.lock();
  const Alert& alert = alerts->raise(std::move(notice), severity, static_cast<std::uint64_t>(unix_ms(*clock_)));
  sink_->emit(alert);
  return alert.id;
}

void AlertBoard::clear(std::string_view id) {
  auto alerts = alerts_.lock();
  clear_locked(*alerts, id);
}

std::vector<Alert> AlertBoard::list() { return alerts_.lock()->list(); }

void AlertBoard::clear_locked(ActiveAlerts& alerts, std::string_view id) {
  // An id that is not active emits nothing, so the sink gets no clear for an alert that was not
  // there.
  if (alerts.clear(id)) sink_->emit(AlertCleared{std::string(id)});
}

void raise_notice(AlertBoard& alerts, StreamSide side, std::uint64_t backlog, bool& reported) {
  constexpr std::uint64_t kClearAtOrBelow = 96'000;  // 2 s at 48 kHz
  constexpr std::uint64_t kRaiseAtOrAbove = 240'000;  // 5 s
  // Between the two limits nothing changes, which keeps the alert from flickering: 250,000 samples
  // raise it, 150,000 leave it up, 96,000 clear it.
  if (reported && backlog <= kClearAtOrBelow) {
    reported = false;
    alerts.clear_where([side](const Notice& n) {
      const auto* fast = std::get_if<notice::SpeakingTooFast>(&n);
      return fast != nullptr && fast->stream == side;
    });
  } else if (!reported && backlog >= kRaiseAtOrAbove) {
    reported = true;
    const AlertSeverity severity = side == StreamSide::them ? AlertSeverity::info : AlertSeverity::warning;
    // Samples become milliseconds, so 240,000 is reported as 5000.
    alerts.raise(notice::SpeakingTooFast{side, backlog * 1000 / 48000}, severity);
  }
}

}  // namespace velm::engine
