// The active alerts and the sink that hears of every change. One lock
// guards the list, held only inside these operations; each change is
// emitted under it, so the sink hears raises and clears in the order they
// happened (the sink never calls back into the engine).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "guarded.h"
#include "velm/shared-types/notice.h"
#include "velm/shared-types/stream_side.h"
#include "velm/velm-engine/events.h"
#include "velm/velm-runtime/clock.h"

namespace velm::engine {

class AlertBoard {
 public:
  AlertBoard(std::shared_ptr<EngineSink> sink, std::shared_ptr<runtime::Clock> clock);

  // Raises `notice`; an alert already active under the same key keeps its
  // id. Returns the alert's id.
  std::string raise(Notice notice, AlertSeverity severity);
  // Removes the alert with `id`; nothing when none has it.
  void clear(std::string_view id);
  // Removes every alert whose notice `matches`.
  template <class Pred>
  void clear_where(Pred matches) {
    auto alerts = alerts_.lock();
    for (const Alert& alert : alerts->list()) {
      if (matches(alert.kind)) clear_locked(*alerts, alert.id);
    }
  }
  void clear_all() {
    clear_where([](const Notice&) { return true; });
  }
  [[nodiscard]] std::vector<Alert> list();

 private:
  void clear_locked(ActiveAlerts& alerts, std::string_view id);

  std::shared_ptr<EngineSink> sink_;
  std::shared_ptr<runtime::Clock> clock_;  // the alerts' raise times
  Guarded<ActiveAlerts> alerts_;
};

// The speaking-too-fast check of one side: raised at 5 s of queued speech,
// cleared at 2 s; `reported` is the side's hysteresis flag.
void raise_notice(AlertBoard& alerts, StreamSide side, std::uint64_t backlog, bool& reported);

}  // namespace velm::engine
