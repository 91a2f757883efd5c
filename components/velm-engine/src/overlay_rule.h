// Whether the overlay window shows while a session runs: the overlay
// policy, the user's own choice and whether the main window is shown.
#pragma once

#include <memory>

#include "guarded.h"
#include "session_cell.h"
#include "settings_cell.h"
#include "velm/shared-types/settings.h"
#include "velm/velm-engine/events.h"

namespace velm::engine {

class OverlayRule {
 public:
  explicit OverlayRule(std::shared_ptr<EngineSink> sink);

  // The user shows or hides the overlay; the choice holds until the next
  // session or until the main window shows again.
  void choose(bool visible);
  // A new session: the user's last choice no longer holds.
  void forget_choice();
  // The main window was shown (visible and not minimized) or hidden; false
  // when that is no change.
  bool main_window_shown(bool shown);

  // Writes the visibility into the session state; on a change tells the
  // window shell and publishes the state.
  void apply(OverlayPolicy policy, SessionCell& session);

 private:
  struct Flags {
    bool main_window_shown = true;  // visible and not minimized
    bool shown_by_user = false;
    bool hidden_by_user = false;
  };
  std::shared_ptr<EngineSink> sink_;
  Guarded<Flags> flags_;
};

// Applies the rule with the settings' overlay policy.
void apply_overlay(OverlayRule& overlay, SettingsCell& settings, SessionCell& session);

}  // namespace velm::engine
