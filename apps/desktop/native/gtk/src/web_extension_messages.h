// The messages between the shell and its module in the web processes.
#pragma once

namespace velm::desktop::gtk {

// Shell -> page: one window event, parameters "(ss)": its name and its
// payload as JSON text, for the page bridge's `__emit`.
inline constexpr const char* event_message = "velm:event";

// Page -> shell: the module runs in this view's web process, so events may
// go as messages instead of scripts.
inline constexpr const char* module_ready_message = "velm:module-ready";

}  // namespace velm::desktop::gtk
