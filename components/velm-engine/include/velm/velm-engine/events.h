// Everything the engine tells the user interface: the session state it
// shows, and the events that carry it and every other change through the
// one sink the desktop program implements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velm/shared-types/channel_state.h"
#include "velm/shared-types/language_pair.h"
#include "velm/shared-types/notice.h"
#include "velm/shared-types/session_view.h"
#include "velm/shared-types/settings.h"
#include "velm/velm-audio/backend.h"
#include "velm/velm-store/segment.h"

namespace velm::engine {

enum class SessionStatus : std::uint8_t { idle, starting, live, paused, stopping, error };
std::string_view session_status_text(SessionStatus status);

// The session state the user interface shows ("session:state").
struct SessionSnapshot {
  SessionStatus status = SessionStatus::idle;
  std::optional<audio::MeetingApp> meeting;  // the app being interpreted
  LanguagePair languages;
  ChannelState channels;
  StreamState them{StreamSide::them, StreamStatus::off, std::nullopt, std::nullopt};
  StreamState me{StreamSide::me, StreamStatus::off, std::nullopt, std::nullopt};
  bool overlay_visible = false;
  bool save_transcript = true;                    // the session keeps a meeting record
  std::optional<std::int64_t> started_at_unix_ms;  // when it went live
  std::optional<CodedError> last_error;           // of the last failed start
  friend bool operator==(const SessionSnapshot&, const SessionSnapshot&) = default;

  StreamState& side(StreamSide s) { return s == StreamSide::them ? them : me; }
};
void write_session_snapshot(std::string& out, const SessionSnapshot& snapshot);

struct LevelMeter {
  float rms_db = -100.0f;
  bool speaking = false;
  friend bool operator==(const LevelMeter&, const LevelMeter&) = default;
};
struct Levels {
  LevelMeter them, me, them_translated, me_translated;
  friend bool operator==(const Levels&, const Levels&) = default;
};
struct Metrics {
  StreamMetrics them, me;
  friend bool operator==(const Metrics&, const Metrics&) = default;
};

// What the user interface shows of the engine at any moment: the session
// state, the recent lines of a running session and its metrics.
struct SessionView {
  SessionSnapshot state;
  std::vector<store::Segment> recent_segments;  // oldest first
  Metrics metrics;
};
void write_session_view(std::string& out, const SessionView& view);

// Window operations; the sink carries them out on the window shell's thread.
namespace ui {
struct OpenExternal {
  std::string address;
  friend bool operator==(const OpenExternal&, const OpenExternal&) = default;
};
struct ShowMain {
  std::optional<std::string> route;
  friend bool operator==(const ShowMain&, const ShowMain&) = default;
};
struct Navigate {
  std::string route;
  friend bool operator==(const Navigate&, const Navigate&) = default;
};
struct SetOverlayVisible {
  bool visible = false;
  friend bool operator==(const SetOverlayVisible&, const SetOverlayVisible&) = default;
};
struct MoveOverlay {
  friend bool operator==(const MoveOverlay&, const MoveOverlay&) = default;
};
}  // namespace ui
using UiCommand = std::variant<ui::OpenExternal, ui::ShowMain, ui::Navigate, ui::SetOverlayVisible, ui::MoveOverlay>;

struct AlertCleared {
  std::string id;
  friend bool operator==(const AlertCleared&, const AlertCleared&) = default;
};
struct MeetingDetected {
  audio::MeetingApp app;
  friend bool operator==(const MeetingDetected&, const MeetingDetected&) = default;
};
struct SettingsChanged {
  Settings settings;
  friend bool operator==(const SettingsChanged&, const SettingsChanged&) = default;
};

using EngineEvent = std::variant<SessionSnapshot, store::Segment, Levels, Metrics, Alert, AlertCleared,
                                 MeetingDetected, SettingsChanged, audio::AccessibilityPrefs, UiCommand>;

// The window event an engine event becomes ("session:state", ...); empty
// for a UiCommand, which is carried out instead.
std::string_view event_name(const EngineEvent& event);
// Appends the event's JSON payload; nothing for a UiCommand.
void write_event_payload(std::string& out, const EngineEvent& event);

// Where the engine's events go. Called from any thread but the audio
// threads, sometimes under the engine's alert lock: it must never call back
// into the engine.
class EngineSink {
 public:
  virtual ~EngineSink() = default;
  virtual void emit(EngineEvent event) = 0;
};

}  // namespace velm::engine
