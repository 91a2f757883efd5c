#include "accessibility.h"

#include <gio/gio.h>

#include <optional>

namespace velm::platform {
namespace {

// The boolean key of an installed schema; none when the schema or the key is
// missing (GSettings aborts the process on an unknown schema, so look first).
std::optional<bool> read_bool(const char* schema_id, const char* key) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, schema_id, TRUE);
  if (schema == nullptr) return std::nullopt;
  std::optional<bool> value;
  if (g_settings_schema_has_key(schema, key)) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    value = g_settings_get_boolean(settings, key) != FALSE;
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return value;
}

}  // namespace

audio::AccessibilityPrefs desktop_accessibility_prefs() {
  audio::AccessibilityPrefs prefs;
  prefs.reduce_motion = !read_bool("org.gnome.desktop.interface", "enable-animations").value_or(true);
  prefs.increase_contrast = read_bool("org.gnome.desktop.a11y.interface", "high-contrast").value_or(false);
  return prefs;
}

}  // namespace velm::platform
