/*
 * Carries engine events to the desktop windows. Events enter through the sink's emit, which splits
 * them: UI commands go to the overlay control, and everything else is serialised and sent to every
 * window. Both paths pass through run_on_ui, so window work happens on the UI thread. Overlay
 * placement is worked out in logical pixels from a monitor's work area. Failed window calls are
 * logged and do not stop the steps after them.
 */
#include "velm/desktop/ui_sink.h"

#include <algorithm>

#include "velm/desktop/windows.h"
#include "velm/shared-types/log.h"
#include "velm/velm-platform/opener.h"

namespace velm::desktop {

namespace {

spdlog::logger& sink_log() {
  static const auto log = velm::log::logger("velm_desktop_lib::sink");
  return *log;
}

// The overlay's size when the window cannot tell, in logical pixels.
constexpr double default_overlay_width = 820;
// Used as the height on first placement when the inner size query fails, and with the width above
// when the outer size query fails during a display move.
constexpr double default_overlay_height = 220;
// Side margin (both sides together) and the gap above the work area's bottom.
constexpr double overlay_side_margin = 48;
constexpr double overlay_bottom_gap = 96;

struct LogicalArea {
  double x, y, width, height;
};

// Monitor fields are divided by its scale, so 2880x1620 at scale 1.5 becomes 1920x1080. The origin
// is divided as well, which keeps offsets of secondary displays in the same units.
LogicalArea logical_work_area(const Monitor& monitor) {
  const double s = monitor.scale;
  return {monitor.x / s, monitor.y / s, monitor.width / s, monitor.height / s};
}

// Centred horizontally, its bottom edge the gap above the area's bottom.
LogicalPoint bottom_centre(const LogicalArea& area, LogicalSize size) {
  // For an area of 1920x1080 at the origin and a size of 820x220, x is (1920 - 820) / 2 = 550 and
  // y is 1080 - 220 - 96 = 764.
  return {area.x + (area.width - size.width) / 2, area.y + area.height - size.height - overlay_bottom_gap};
}

// A failed query and a successful answer without a monitor both become none, so callers have one
// case to handle.
std::optional<Monitor> monitor_or_none(const std::expected<std::optional<Monitor>, std::string>& answer) {
  return answer ? *answer : std::nullopt;
}

}  // namespace

void OverlayControl::run(const engine::UiCommand& command) {
  std::visit(
      [this](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, engine::ui::OpenExternal>) {
          // The address itself stays out of the log: it may carry a token.
          if (auto opened = opener_->open_url(c.address); !opened) {
            velm::log::warn(sink_log(), "open url failed", velm::log::kv("error", opened.error()));
          }
        } else if constexpr (std::is_same_v<C, engine::ui::ShowMain>) {
          focus_main_window(shell_, c.route);
        } else if constexpr (std::is_same_v<C, engine::ui::Navigate>) {
          // Unlike ShowMain, this leaves the window's visibility and focus alone. The check
          // matters because the navigate event itself is addressed to every window.
          if (shell_.has_window(main_label)) log_window_failure("navigate", emit_navigate(shell_, c.route));
        } else if constexpr (std::is_same_v<C, engine::ui::SetOverlayVisible>) {
          set_overlay_visible(c.visible);
        } else {
          // Every remaining alternative lands here, so a new command type needs its own branch
          // above or it will move the overlay.
          move_overlay_to_other_display();
        }
      },
      command);
}

void OverlayControl::set_overlay_visible(bool visible) {
  if (!shell_.has_window(overlay_label)) return;
  if (!visible) {
    log_window_failure("hide overlay", shell_.hide(overlay_label));
    return;
  }
  // The exchange lets one caller through, so placement runs on the first show and later shows keep
  // wherever the overlay has been moved. It comes before show so the window does not appear at its
  // old spot first.
  if (!overlay_placed_.exchange(true)) place_overlay();
  log_window_failure("show overlay", shell_.show(overlay_label));
}

void OverlayControl::place_overlay() {
  std::optional<Monitor> monitor = monitor_or_none(shell_.current_monitor(overlay_label));
  if (!monitor) monitor = monitor_or_none(shell_.primary_monitor());
  if (!monitor) return;
  const LogicalArea area = logical_work_area(*monitor);
  const auto inner = shell_.inner_size(overlay_label);
  // The width shrinks on narrow displays: an 800 wide area gives 752, while 1920 gives the full
  // 820. The height keeps what the window has now, converted from physical pixels.
  const LogicalSize size{std::min(area.width - overlay_side_margin, default_overlay_width),
                         inner ? inner->height / monitor->scale : default_overlay_height};
  log_window_failure("size overlay", shell_.set_size(overlay_label, size));
  log_window_failure("move overlay", shell_.set_position(overlay_label, bottom_centre(area, size)));
}

// Steps to the monitor after the current one in the shell's list, matched by name, and wraps from
// the last to the first. Only the position changes. With a single monitor the target is that same
// monitor, so the overlay returns to its bottom centre.
void OverlayControl::move_overlay_to_other_display() {
  if (!shell_.has_window(overlay_label)) return;
  const auto list = shell_.monitors();
  if (!list) return;
  const std::optional<Monitor> current = monitor_or_none(shell_.current_monitor(overlay_label));
  if (list->empty() || !current) return;
  const auto match = std::find_if(list->begin(), list->end(),
                                  [&](const Monitor& m) { return m.name == current->name; });
  if (match == list->end()) return;
  const Monitor& target = std::next(match) == list->end() ? list->front() : *std::next(match);

  LogicalSize size{default_overlay_width, default_overlay_height};
  if (const auto outer = shell_.outer_size(overlay_label)) {
    // The outer size is physical and belongs to the window as it stands, so the window's own scale
    // is preferred; the target's scale is the fallback.
    const double scale = shell_.scale_factor(overlay_label).value_or(target.scale);
    size = {outer->width / scale, outer->height / scale};
  }
  log_window_failure("move overlay",
                     shell_.set_position(overlay_label, bottom_centre(logical_work_area(target), size)));
}

void WindowEventSink::emit(engine::EngineEvent event) {
  if (auto* command = std::get_if<engine::UiCommand>(&event)) {
    // The command is moved into the task because the event is gone by the time a queued task runs.
    run_on_ui(shell_, [overlay = overlay_, command = std::move(*command)] { overlay->run(command); });
    return;
  }
  const std::string_view name = engine::event_name(event);
  std::string payload;
  payload.reserve(128);
  // Serialising here, on the calling thread, leaves the queued task needing only the text and the
  // name. The name is held as a view, so its characters must outlive the task.
  engine::write_event_payload(payload, event);
  run_on_ui(shell_, [&shell = shell_, name, payload = std::move(payload)] {
    if (auto sent = shell.emit(std::nullopt, name, payload); !sent) {
      velm::log::warn(sink_log(), "emit failed", velm::log::kv("event", name),
                      velm::log::kv("error", sent.error()));
    }
  });
}

}  // namespace velm::desktop
