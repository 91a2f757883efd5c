#include "accessibility.h"

#include <gio/gio.h>

#include <optional>

namespace velm::platform {
namespace {

// The boolean key of an installed schema, asked every few seconds. The
// settings object is made once: each new one registers a watch with the
// settings service and drops it again. Reading it gives the stored value of
// the moment, whether or not anything runs its change signals.
class BoolSetting {
 public:
  // None when the schema or the key is missing (GSettings aborts the process
  // on an unknown schema, so look first).
  BoolSetting(const char* schema_id, const char* key) : key_(key) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, schema_id, TRUE);
    if (schema == nullptr) return;
    if (g_settings_schema_has_key(schema, key)) settings_ = g_settings_new_full(schema, nullptr, nullptr);
    g_settings_schema_unref(schema);
  }

  std::optional<bool> value() const {
    if (settings_ == nullptr) return std::nullopt;
    return g_settings_get_boolean(settings_, key_) != FALSE;
  }

 private:
  const char* key_;
  GSettings* settings_ = nullptr;
};

}  // namespace

audio::AccessibilityPrefs desktop_accessibility_prefs() {
  // Kept to the end of the process: a watch may still read while it exits.
  static const auto* animations = new BoolSetting("org.gnome.desktop.interface", "enable-animations");
  static const auto* high_contrast = new BoolSetting("org.gnome.desktop.a11y.interface", "high-contrast");
  audio::AccessibilityPrefs prefs;
  prefs.reduce_motion = !animations->value().value_or(true);
  prefs.increase_contrast = high_contrast->value().value_or(false);
  return prefs;
}

}  // namespace velm::platform
