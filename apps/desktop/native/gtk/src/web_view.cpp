// What every window's web view gets: the guard that keeps it on the
// program's own pages, the context-menu filter and the page bridge.
#include <array>
#include <string>

#include "bridge_script.h"
#include "gtk_shell_impl.h"
#include "web_extension_messages.h"
#include "velm/shared-types/log.h"

namespace velm::desktop::gtk {
namespace {

const auto& log() {
  static const auto logger = velm::log::logger("velm_desktop_lib::windows");
  return logger;
}

bool is_external(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://") || url.starts_with("mailto:");
}

// Navigations stay on our pages; a link the user follows to another origin,
// or a page asking for a new window, goes to the opener instead.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const std::string_view url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (!new_window && is_own_page(url)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  const bool followed = new_window || webkit_navigation_action_get_navigation_type(action) ==
                                          WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (followed && is_external(url)) {
    static_cast<ShellWindow*>(data)->shell->open_external(url);
  } else {
    velm::log::warn(*log(), "navigation refused", velm::log::kv("window", static_cast<ShellWindow*>(data)->label));
  }
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                         WebKitHitTestResult* hit, gpointer) {
  return filter_context_menu(menu, webkit_hit_test_result_context_is_editable(hit));
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  window->press_button = event->button;
  window->press_x = static_cast<gint>(event->x_root);
  window->press_y = static_cast<gint>(event->y_root);
  window->press_time = event->time;
  return FALSE;
}

// The page asks for a drag on its mousedown, which reaches the shell through
// the web process: after a quick click the button may already be up. A drag
// begun then would leave the window stuck to the pointer until the next
// click, as the window manager waits for a release that has passed.
gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  if (event->button == window->press_button) window->press_button = 0;
  return FALSE;
}

// A new document starts with no listeners: it registers its own, and the
// old one's registrations must not bring it events it never asked for.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<ShellWindow*>(data)->listening.clear();
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  window->shell->page_process_ended(*window, reason);
}

gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  if (std::string_view(webkit_user_message_get_name(message)) != module_ready_message) return FALSE;
  static_cast<ShellWindow*>(data)->module_ready = true;
  return TRUE;
}

gboolean on_page_message(WebKitUserContentManager*, JSCValue* message,
                         WebKitScriptMessageReply* reply, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  window->shell->handle_page_message(*window, message, reply);
  return TRUE;
}

constexpr std::array edit_actions = {
    WEBKIT_CONTEXT_MENU_ACTION_COPY,           WEBKIT_CONTEXT_MENU_ACTION_CUT,
    WEBKIT_CONTEXT_MENU_ACTION_PASTE,          WEBKIT_CONTEXT_MENU_ACTION_DELETE,
    WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,     WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS,
    WEBKIT_CONTEXT_MENU_ACTION_UNICODE,        WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
    WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND, WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
    WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING, WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR,
    WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,   WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
};

bool is_edit_action(WebKitContextMenuAction action) {
  for (const auto edit : edit_actions) {
    if (edit == action) return true;
  }
  return false;
}

}  // namespace

bool is_own_page(std::string_view url) {
  return url.starts_with(page_origin) && url.size() > page_origin.size() &&
         url[page_origin.size()] == '/';
}

bool filter_context_menu(WebKitContextMenu* menu, bool editable) {
  if (!editable) return true;
  // Walk a copy: removing items changes the menu's own list.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  bool after_entry = false;  // a separator is kept only between two kept entries
  WebKitContextMenuItem* pending_separator = nullptr;
  for (GList* link = items; link != nullptr; link = link->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(link->data);
    if (webkit_context_menu_item_is_separator(item)) {
      if (after_entry && pending_separator == nullptr) {
        pending_separator = item;
      } else {
        webkit_context_menu_remove(menu, item);
      }
      continue;
    }
    if (is_edit_action(webkit_context_menu_item_get_stock_action(item))) {
      after_entry = true;
      pending_separator = nullptr;
    } else {
      webkit_context_menu_remove(menu, item);
    }
  }
  if (pending_separator != nullptr) webkit_context_menu_remove(menu, pending_separator);
  g_list_free(items);
  return webkit_context_menu_get_n_items(menu) == 0;
}

void attach_web_view(ShellWindow& window) {
  WebKitWebView* view = window.view;
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &window);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), &window);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), &window);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), &window);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &window);
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), &window);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &window);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  const std::string handler(bridge_handler_name);
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(on_page_message), &window);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                        nullptr);
  const std::string script(bridge_script);
  WebKitUserScript* user_script = webkit_user_script_new(
      script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
}

}  // namespace velm::desktop::gtk
