// Loaded by WebKit into each web process of the shell's views: hands the
// shell's window events to the page bridge by a direct call, so that no
// script is compiled per event and no result travels back.
#include <string_view>

#include <webkit2/webkit-web-extension.h>

#include "web_extension_messages.h"

namespace {

using velm::desktop::gtk::event_message;
using velm::desktop::gtk::module_ready_message;

void deliver(WebKitWebPage* page, const char* event, const char* payload) {
  // Marked deprecated in this API version, and still the way from a page
  // to its script context.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSCContext* context = webkit_frame_get_js_context(webkit_web_page_get_main_frame(page));
  G_GNUC_END_IGNORE_DEPRECATIONS
  JSCValue* internals = jsc_context_get_value(context, "__VELM_INTERNALS__");
  if (jsc_value_is_object(internals)) {
    JSCValue* result = jsc_value_object_invoke_method(internals, "__emit", G_TYPE_STRING, event, G_TYPE_STRING,
                                                      payload, G_TYPE_NONE);
    if (result != nullptr) g_object_unref(result);
  }
  // A throwing handler is the page's own affair; the bridge logs it there.
  jsc_context_clear_exception(context);
  g_object_unref(internals);
  g_object_unref(context);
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

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(module_ready_message, nullptr), nullptr,
                                       nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
