/*
 * Turns engine events and session views into the names and JSON text that the windows receive. For
 * an event, event_name() picks the name by the variant's index and write_event_payload() visits
 * the same variant with PayloadWriter. The writers append to a string the caller owns. The state
 * and metrics writers serve both the events and the session view, which keeps their shapes the
 * same.
 */
#include "velm/velm-engine/events.h"

#include <array>

#include "velm/shared-types/json_write.h"

namespace velm::engine {

namespace {

// Indexed by the enumerator's value, so the order has to follow SessionStatus: value 2 reads
// "live".
constexpr std::array<std::string_view, 6> kSessionStatusTexts = {"idle",   "starting", "live",
                                                                   "paused", "stopping", "error"};

void write_meter_field(json::ObjectWriter& object, std::string_view key, const LevelMeter& meter) {
  json::ObjectWriter m = object.object(key);
  m.f32("rmsDb", meter.rms_db);
  m.boolean("speaking", meter.speaking);
  m.close();
}

void write_metrics(std::string& out, const Metrics& metrics) {
  json::ObjectWriter o(out);
  write_stream_metrics_field(o, "them", metrics.them);
  write_stream_metrics_field(o, "me", metrics.me);
  o.close();
}

// Fills the payload of each event kind; the UiCommand has none.
struct PayloadWriter {
  std::string& out;

  void operator()(const SessionSnapshot& s) const { write_session_snapshot(out, s); }
  // The windows take a line as {"segment": …}; segment lists in replies are bare.
  void operator()(const store::Segment& s) const {
    json::ObjectWriter o(out);
    store::write_segment(o.key("segment"), s);
    o.close();
  }
  void operator()(const Levels& l) const {
    json::ObjectWriter o(out);
    write_meter_field(o, "them", l.them);
    write_meter_field(o, "me", l.me);
    write_meter_field(o, "themTranslated", l.them_translated);
    write_meter_field(o, "meTranslated", l.me_translated);
    o.close();
  }
  void operator()(const Metrics& m) const { write_metrics(out, m); }
  void operator()(const Alert& a) const { write_alert(out, a); }
  // The payload is the bare id as a JSON string, not an object.
  void operator()(const AlertCleared& a) const { json::append_string(out, a.id); }
  void operator()(const MeetingDetected& m) const { audio::write_meeting_app(out, m.app); }
  void operator()(const SettingsChanged& s) const { write_settings(out, s.settings); }
  void operator()(const audio::AccessibilityPrefs& p) const { audio::write_accessibility_prefs(out, p); }
  // Leaves `out` untouched, so the payload is empty text and not a JSON null.
  void operator()(const UiCommand&) const {}
};

}  // namespace

std::string_view session_status_text(SessionStatus status) {
  return kSessionStatusTexts[static_cast<std::size_t>(status)];
}

void write_session_snapshot(std::string& out, const SessionSnapshot& s) {
  json::ObjectWriter o(out);
  o.string("status", session_status_text(s.status));
  // Without a meeting the key is still written, with null, so a reader finds "meeting" in both
  // cases.
  if (s.meeting) {
    audio::write_meeting_app(o.key("meeting"), *s.meeting);
  } else {
    o.null("meeting");
  }
  write_language_pair_field(o, s.languages);
  write_channel_state_field(o, "channels", s.channels);
  write_stream_state_field(o, "them", s.them);
  write_stream_state_field(o, "me", s.me);
  o.boolean("overlayVisible", s.overlay_visible);
  o.boolean("saveTranscript", s.save_transcript);
  o.optional_i64("startedAtUnixMs", s.started_at_unix_ms);
  write_last_error_field(o, s.last_error);
  o.close();
}

void write_session_view(std::string& out, const SessionView& view) {
  json::ObjectWriter o(out);
  write_session_snapshot(o.key("state"), view.state);
  {
    // The array is closed before the next key is written, since both writers append to the same
    // string.
    json::ArrayWriter segments(o.key("recentSegments"));
    for (const store::Segment& segment : view.recent_segments) store::write_segment(segments.item(), segment);
    segments.close();
  }
  write_metrics(o.key("metrics"), view.metrics);
  o.close();
}

std::string_view event_name(const EngineEvent& event) {
  // The order has to follow the variant's alternatives. The size comes from the variant, so one
  // name too many does not compile, while an alternative added without a name does compile and
  // gets an empty one.
  static constexpr std::array<std::string_view, std::variant_size_v<EngineEvent>> kNames = {
      "session:state", "session:segment",  "session:levels",   "session:metrics",   "app:alert",
      "app:alert-cleared", "meeting:detected", "settings:changed", "app:accessibility", ""};
  return kNames[event.index()];
}

// A new kind of event needs its own overload in PayloadWriter, because the visit has to accept
// each alternative.
void write_event_payload(std::string& out, const EngineEvent& event) { std::visit(PayloadWriter{out}, event); }

}  // namespace velm::engine
