// The session state the user interface shows, and its publication. Its
// lock is held only inside these operations; a change must not call into
// another part.
#pragma once

#include <memory>
#include <utility>

#include "guarded.h"
#include "velm/shared-types/settings.h"
#include "velm/velm-engine/events.h"

namespace velm::engine {

class SessionCell {
 public:
  SessionCell(SessionSnapshot initial, std::shared_ptr<EngineSink> sink);

  [[nodiscard]] SessionSnapshot snapshot();
  // Runs `change` on the state under its lock and returns what it returns.
  template <class F>
  decltype(auto) update(F&& change) {
    auto state = state_.lock();
    return std::forward<F>(change)(*state);
  }
  // Emits the current state ("session:state").
  void publish();

 private:
  std::shared_ptr<EngineSink> sink_;
  Guarded<SessionSnapshot> state_;
};

// The idle state of the given settings.
SessionSnapshot idle_snapshot(const Settings& settings);

}  // namespace velm::engine
