// The desktop's accessibility preferences, from GSettings where the GNOME
// schemas are installed; the defaults (all false) elsewhere.
#pragma once

#include "velm/velm-audio/backend.h"

namespace velm::platform {

audio::AccessibilityPrefs desktop_accessibility_prefs();

}  // namespace velm::platform
