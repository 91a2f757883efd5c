// Loaded by WebKit into each web process of the shell's views: hands the
// shell's window events to the page bridge by a direct call, so that no
// script is compiled per event and no result travels back.
#include <string_view>

#include <webkit2/webkit-web-extension.h>

#include "web_extension_messages.h"

namespace {

using velm::desktop::gtk::event_message;
using velm::desktop::gtk::module_ready_message;

constexpr const char* target_key = "velm-event-target";

// The current document's `__emit`, kept between events. Holding the context
// matters: the last reference to a context wrapper going releases the
// document's global object, and each such release tells the engine's
// collector that a whole object graph was dropped, which at 50 events a
// second keeps it collecting.
struct EmitTarget {
  JSCContext* context = nullptr;
  JSCValue* emit = nullptr;

  EmitTarget() = default;
  EmitTarget(const EmitTarget&) = delete;
  EmitTarget& operator=(const EmitTarget&) = delete;
  ~EmitTarget() { clear(); }

  void clear() {
    g_clear_object(&emit);
    g_clear_object(&context);
  }

  // Looks the bridge up once per document; false while it has none yet.
  bool find(WebKitWebPage* page) {
    if (emit != nullptr) return true;
    if (context == nullptr) {
      // Marked deprecated in this API version, and still the way from a
      // page to its script context.
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      context = webkit_frame_get_js_context(webkit_web_page_get_main_frame(page));
      G_GNUC_END_IGNORE_DEPRECATIONS
    }
    JSCValue* internals = jsc_context_get_value(context, "__VELM_INTERNALS__");
    if (jsc_value_is_object(internals)) {
      JSCValue* method = jsc_value_object_get_property(internals, "__emit");
      if (jsc_value_is_function(method)) {
        emit = method;
      } else {
        g_object_unref(method);
      }
    }
    g_object_unref(internals);
    return emit != nullptr;
  }
};

EmitTarget& target_of(WebKitWebPage* page) {
  return *static_cast<EmitTarget*>(g_object_get_data(G_OBJECT(page), target_key));
}

void deliver(WebKitWebPage* page, const char* event, const char* payload) {
  EmitTarget& target = target_of(page);
  if (!target.find(page)) return;
  JSCValue* result = jsc_value_function_call(target.emit, G_TYPE_STRING, event, G_TYPE_STRING, payload, G_TYPE_NONE);
  if (result != nullptr) g_object_unref(result);
  // A throwing handler is the page's own affair; the bridge logs it there.
  jsc_context_clear_exception(target.context);
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::string_view(webkit_user_message_get_name(message)) != event_message) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) return TRUE;
  const char* event = nullptr;
  const char* payload = nullptr;
  g_variant_get(parameters, "(&s&s)", &event, &payload);
  deliver(page, event, payload);
  return TRUE;
}

// A new document in the main frame has a new global object and its own
// bridge: the kept one is let go.
void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  if (auto* target = static_cast<EmitTarget*>(g_object_get_data(G_OBJECT(page), target_key))) target->clear();
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_object_set_data_full(G_OBJECT(page), target_key, new EmitTarget,
                         [](gpointer target) { delete static_cast<EmitTarget*>(target); });
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(module_ready_message, nullptr), nullptr,
                                       nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
