// Where the engine's events meet the windows: window events go to every
// page, window commands (overlay, main window, opener) run on the UI thread.
#pragma once

#include <atomic>
#include <memory>

#include "velm/desktop/shell.h"
#include "velm/velm-engine/events.h"

namespace velm::platform {
class Opener;
}

namespace velm::desktop {

// Carries out the engine's window commands. UI thread only.
class OverlayControl {
 public:
  OverlayControl(Shell& shell, std::shared_ptr<platform::Opener> opener)
      : shell_(shell), opener_(std::move(opener)) {}

  void run(const engine::UiCommand& command);

 private:
  void set_overlay_visible(bool visible);
  void place_overlay();
  void move_overlay_to_other_display();

  Shell& shell_;
  std::shared_ptr<platform::Opener> opener_;
  // Set by the first show of the run: until then a show sizes and places
  // the overlay first; afterwards the user's placement is kept.
  std::atomic<bool> overlay_placed_{false};
};

// The engine's sink. Callable from any thread; never calls into the engine.
class WindowEventSink final : public engine::EngineSink {
 public:
  WindowEventSink(Shell& shell, std::shared_ptr<OverlayControl> overlay)
      : shell_(shell), overlay_(std::move(overlay)) {}

  // Window events are handed to the UI thread for every window; a window
  // command runs at once on the UI thread, or is queued from elsewhere.
  // Once the loop has ended both are dropped silently.
  void emit(engine::EngineEvent event) override;

 private:
  Shell& shell_;
  std::shared_ptr<OverlayControl> overlay_;
};

}  // namespace velm::desktop
