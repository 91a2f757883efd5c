/*
 * Decides whether the overlay shows and tells the window shell only when the answer changes. The
 * user's choice and the main window's state are kept as flags behind a lock; changing them has no
 * visible effect until apply combines them with the policy and the session status.
 */
#include "overlay_rule.h"

namespace velm::engine {

OverlayRule::OverlayRule(std::shared_ptr<EngineSink> sink) : sink_(std::move(sink)) {}

void OverlayRule::choose(bool visible) {
  auto flags = flags_.lock();
  flags->shown_by_user = visible;
  flags->hidden_by_user = !visible;
}

void OverlayRule::forget_choice() {
  auto flags = flags_.lock();
  flags->shown_by_user = false;
  flags->hidden_by_user = false;
}

bool OverlayRule::main_window_shown(bool shown) {
  auto flags = flags_.lock();
  if (flags->main_window_shown == shown) return false;
  // Drops only a choice to show; a choice to hide stays until choose or forget_choice changes it.
  if (shown) flags->shown_by_user = false;
  flags->main_window_shown = shown;
  return true;
}

void OverlayRule::apply(OverlayPolicy policy, SessionCell& session) {
  // Copies the flags, so their lock is free again before the session is updated and the command
  // emitted.
  const Flags flags = *flags_.lock();
  const auto [visible, changed] = session.update([&](SessionSnapshot& s) {
    const bool in_session = s.status == SessionStatus::live || s.status == SessionStatus::paused;
    bool shown = false;
    // These win over a choice to show: with policy never, shown_by_user has no effect.
    if (policy == OverlayPolicy::never || flags.hidden_by_user || !in_session) {
      shown = false;
    } else if (flags.shown_by_user) {
      shown = true;
    } else {
      shown = policy == OverlayPolicy::auto_ && !flags.main_window_shown;
    }
    const bool differs = s.overlay_visible != shown;
    s.overlay_visible = shown;
    return std::pair{shown, differs};
  });
  if (!changed) return;
  // GCC 12 takes the inactive ShowMain member of the moved command for
  // uninitialized (a false positive of its variant inlining).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  sink_->emit(UiCommand(ui::SetOverlayVisible{visible}));
#pragma GCC diagnostic pop
  session.publish();
}

void apply_overlay(OverlayRule& overlay, SettingsCell& settings, SessionCell& session) {
  overlay.apply(settings.current().overlay_policy, session);
}

}  // namespace velm::engine
