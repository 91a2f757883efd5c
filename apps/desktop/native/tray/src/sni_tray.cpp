/*
 * Puts the program's icon and menu on the session bus and answers the tray host's calls. SniTray
 * exports both objects and announces itself to the watcher; SniMenu keeps one menu as a flat list
 * of nodes whose index is the id the host uses. A menu is built first, then attached with
 * set_icon_menu, and only then does the host read it through GetLayout. Later updates rewrite the
 * nodes in place and signal those that changed, while clicks come back as events and leave through
 * TrayEvents. Tray and attached menu point at each other without ownership, so whichever is
 * destroyed first clears the other's pointer.
 */
#include "velm/desktop/tray/sni_tray.h"

#include <cairo.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "velm/shared-types/log.h"
#include "velm/velm-commands/shortcuts.h"

namespace velm::desktop::tray {

// The program's tray image, a 32 x 32 RGBA PNG (generated from icons/velmora.png).
extern const std::uint8_t kTrayIconPng[];
// The array is declared without a bound, so sizeof cannot give its length here and the size has to
// come as a symbol of its own.
extern const std::size_t kTrayIconPngSize;

namespace {

using commands::TrayMenuItem;

// Looked up on the first call and held by the static for the rest of the run, so the reference
// returned stays valid.
spdlog::logger& tray_log() {
  static const auto log = velm::log::logger("velm_desktop_lib::tray_menu");
  return *log;
}

// Registration sends the watcher only a bus name, and hosts then look for the item at this fixed
// path, so it cannot be chosen freely.
constexpr const char* kItemPath = "/StatusNotifierItem";
// The host learns this path from the item's Menu property, and the menu signals are sent from it;
// both must name the path the object is registered at.
constexpr const char* kMenuPath = "/MenuBar";

// Registration takes interfaces[0] of the parsed text, so the interface must come first in its
// node.
constexpr const char* kItemXml = R"xml(<node><interface name="org.kde.StatusNotifierItem">
<property name="Category" type="s" access="read"/><property name="Id" type="s" access="read"/>
<property name="Title" type="s" access="read"/><property name="Status" type="s" access="read"/>
<property name="IconName" type="s" access="read"/><property name="IconPixmap" type="a(iiay)" access="read"/>
<property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
<property name="Menu" type="o" access="read"/><property name="ItemIsMenu" type="b" access="read"/>
<method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
<method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
<method name="SecondaryActivate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
<method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>)xml";

// GDBus checks incoming arguments against these signatures before a handler runs. The format
// strings in menu_call rely on that, so a signature changed here must be changed there too.
constexpr const char* kMenuXml = R"xml(<node><interface name="com.canonical.dbusmenu">
<property name="Version" type="u" access="read"/><property name="TextDirection" type="s" access="read"/>
<property name="Status" type="s" access="read"/><property name="IconThemePath" type="as" access="read"/>
<method name="GetLayout"><arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="as" direction="in"/>
<arg type="u" direction="out"/><arg type="(ia{sv}av)" direction="out"/></method>
<method name="GetGroupProperties"><arg type="ai" direction="in"/><arg type="as" direction="in"/>
<arg type="a(ia{sv})" direction="out"/></method>
<method name="GetProperty"><arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
<method name="Event"><arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="in"/>
<arg type="u" direction="in"/></method>
<method name="EventGroup"><arg type="a(isvu)" direction="in"/><arg type="ai" direction="out"/></method>
<method name="AboutToShow"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>
<method name="AboutToShowGroup"><arg type="ai" direction="in"/><arg type="ai" direction="out"/>
<arg type="ai" direction="out"/></method>
<signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})"/><arg type="a(ias)"/></signal>
<signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
</interface></node>)xml";

// A status image of the menu, with the freedesktop name the host's theme
// may have for it and the colour of the dot drawn when it has none.
struct Status {
  // Compared exactly, case included, with the icon id of a menu entry.
  std::string_view id;
  const char* name;
  double red, green, blue;
};
// statusNone has to stay last: status_index returns the last place for an id it does not find. The
// order also fixes the places in StatusImages.
constexpr std::array<Status, 4> kStatuses = {{
    {"statusAvailable", "user-available", 0.20, 0.82, 0.48},
    {"statusPartiallyAvailable", "user-away", 0.90, 0.65, 0.04},
    {"statusUnavailable", "user-busy", 0.88, 0.11, 0.14},
    {"statusNone", "user-offline", 0.60, 0.60, 0.59},  // also any id the page may add later
}};

// The loop stops one short of the end, as the last entry is the answer for the rest: with four
// entries places 0 to 2 are compared, and both "statusNone" and an unknown id give 3.
std::size_t status_index(std::string_view id) {
  for (std::size_t i = 0; i + 1 < kStatuses.size(); ++i) {
    if (kStatuses[i].id == id) return i;
  }
  return kStatuses.size() - 1;
}

// Hosts draw menu images at 16 px.
constexpr int kMenuIconSize = 16;

// How a status image goes to the host: a name its theme has, or the image
// itself as PNG bytes ("icon-data").
struct StatusImage {
  // An empty name means that the PNG bytes are used instead. With both empty, which happens when
  // drawing failed, the entry is sent without an image.
  std::string name;
  std::vector<std::uint8_t> png;
};
using StatusImages = std::array<StatusImage, kStatuses.size()>;

// Whether `theme` has `name` drawn for menu size or scalable. Hosts look
// names up themselves, some at that size only, so an image the theme has
// only larger (Adwaita 43 keeps its full-colour status images as 24 and
// 48 px legacy ones) shows broken there.
bool theme_has_at_menu_size(GtkIconTheme* theme, const std::string& name) {
  // GTK returns a list ended by 0, in which -1 stands for scalable, and the caller frees it. Sizes
  // 24, 48, 0 give false; 16, 0 or -1, 0 give true; a name the theme lacks gives a bare 0 and so
  // false.
  gint* sizes = gtk_icon_theme_get_icon_sizes(theme, name.c_str());
  bool found = false;
  for (const gint* size = sizes; *size != 0; ++size) found = found || *size == kMenuIconSize || *size == -1;
  g_free(sizes);
  return found;
}

// A coloured dot at menu size, as PNG bytes; empty should cairo fail.
std::vector<std::uint8_t> status_dot(const Status& status) {
  // cairo returns an object in an error state rather than null, and calls on it do nothing. A
  // surface that could not be made is therefore noticed at the write below, without a check after
  // each step.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kMenuIconSize, kMenuIconSize);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, status.red, status.green, status.blue);
  // Centre (8, 8) and radius 4.8 in a 16 px image, which leaves a clear margin of 3.2 px on each
  // side.
  cairo_arc(cr, kMenuIconSize / 2.0, kMenuIconSize / 2.0, kMenuIconSize * 0.3, 0, 2 * G_PI);
  cairo_fill(cr);
  cairo_destroy(cr);
  std::vector<std::uint8_t> png;
  // cairo hands over the PNG in pieces, so the callback appends. It captures nothing, as it must
  // convert to a plain function pointer; the vector travels through the closure argument instead.
  const cairo_status_t written = cairo_surface_write_to_png_stream(
      surface,
      [](void* out, const unsigned char* data, unsigned int length) {
        auto& bytes = *static_cast<std::vector<std::uint8_t>*>(out);
        bytes.insert(bytes.end(), data, data + length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(surface);
  if (written != CAIRO_STATUS_SUCCESS) {
    velm::log::error(tray_log(), "status image cannot be drawn", velm::log::kv("error", cairo_status_to_string(written)));
    // Pieces may have arrived before the failure. Dropping them keeps a cut-off PNG from being
    // sent as icon-data.
    png.clear();
  }
  return png;
}

// The full-colour name, else its symbolic one, else a drawn dot; without a
// theme (no display) always the dot.
StatusImage status_image(GtkIconTheme* theme, const Status& status) {
  if (theme != nullptr) {
    // For "user-away" this tries "user-away", then "user-away-symbolic". The loop variable is a
    // copy, so it can be moved into the result.
    for (std::string name : {std::string(status.name), std::string(status.name) + "-symbolic"}) {
      if (theme_has_at_menu_size(theme, name)) return {std::move(name), {}};
    }
  }
  // The empty name marks the image as drawn; look_up_status_images and SniMenu::properties both
  // test for it.
  return {"", status_dot(status)};
}

// dbusmenu reads "_" as a mnemonic mark; a literal one is doubled.
std::string menu_label(std::string_view text) {
  // For example "a_b" becomes "a__b", which the host shows as "a_b" with no mnemonic.
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// The host's key names (those of X keysyms) for the keys a shortcut may
// name, where they differ from ours.
std::string dbusmenu_key(const std::string& key) {
  // Keys are matched whole and by case. One that is not in the table goes on to the letter rule
  // below, and otherwise passes through unchanged.
  static const std::array<std::pair<std::string_view, std::string_view>, 20> kNames = {{
      {"Space", "space"},      {"Enter", "Return"},       {"Backspace", "BackSpace"}, {"PageUp", "Page_Up"},
      {"PageDown", "Page_Down"}, {",", "comma"},          {".", "period"},           {"/", "slash"},
      {";", "semicolon"},      {"'", "apostrophe"},       {"[", "bracketleft"},      {"]", "bracketright"},
      {"-", "minus"},          {"=", "equal"},            {"`", "grave"},            {"Tab", "Tab"},
      {"Escape", "Escape"},    {"Delete", "Delete"},      {"Insert", "Insert"},      {"Home", "Home"}}};
  for (const auto& [ours, host] : kNames) {
    if (key == ours) return std::string(host);
  }
  // Letters are sent in lower case, since the capital is a keysym of its own: 'M' - 'A' + 'a'
  // gives 'm'. The length test keeps names such as F1 out of this.
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return std::string(1, static_cast<char>(key[0] - 'A' + 'a'));
  return key;  // digits, F1-F24, End and the arrows are spelled alike
}

// An exported image: width, height and ARGB32 pixels in network byte order.
struct Pixmap {
  int width = 0;
  int height = 0;
  // Rows follow each other without padding, four bytes a pixel, so a 32 x 32 image takes 4096
  // bytes.
  std::vector<std::uint8_t> argb;
};

// Uses libpng's simplified reader in its required order: read the header, choose the output
// format, size the buffer, then read the pixels. On failure the caller gets libpng's message
// instead of a partly filled image.
std::expected<Pixmap, std::string> decode_png(const std::uint8_t* data, std::size_t size) {
  // The structure must start zeroed with its version set, or libpng refuses it.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, data, size) == 0) return std::unexpected(std::string(image.message));
  // Has to be set before PNG_IMAGE_SIZE, which works out the bytes per pixel from it. This format
  // stores bytes as A, R, G, B in memory, which is network order on any machine, so no swapping
  // follows.
  image.format = PNG_FORMAT_ARGB;
  Pixmap pixmap{static_cast<int>(image.width), static_cast<int>(image.height),
                std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  // Stride 0 means tightly packed rows, as the buffer was sized. No background colour is needed
  // because the alpha channel is kept.
  if (png_image_finish_read(&image, nullptr, pixmap.argb.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    // The message is an array inside the structure itself, so it can still be read after the free.
    return std::unexpected(std::string(image.message));
  }
  return pixmap;
}

// The shortcut property of an entry: one key combination.
GVariant* shortcut_variant(const std::vector<std::string>& keys) {
  // The property is a list of combinations, each a list of keys, so Control, Alt, m becomes
  // [["Control", "Alt", "m"]]. Each finished value is floating and is taken over by the call it is
  // passed to, so nothing is released here.
  GVariantBuilder combination;
  g_variant_builder_init(&combination, G_VARIANT_TYPE("as"));
  for (const std::string& key : keys) g_variant_builder_add(&combination, "s", key.c_str());
  GVariantBuilder combinations;
  g_variant_builder_init(&combinations, G_VARIANT_TYPE("aas"));
  g_variant_builder_add_value(&combinations, g_variant_builder_end(&combination));
  return g_variant_builder_end(&combinations);
}

// The program's image as the IconPixmap property: one 32 x 32 pixmap, or
// none (logged once) should the embedded file not decode.
GVariant* icon_pixmap() {
  // Runs on the first request, and the result is kept whether it succeeded or not; later requests
  // neither decode nor log again.
  static const std::expected<Pixmap, std::string> decoded = [] {
    auto pixmap = decode_png(kTrayIconPng, kTrayIconPngSize);
    if (!pixmap) velm::log::error(tray_log(), "tray image cannot be read", velm::log::kv("error", pixmap.error()));
    return pixmap;
  }();
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  if (decoded) {
    // The pixels are copied into the variant, so the reply does not depend on the static buffer.
    // The "@" passes a value that is already built.
    g_variant_builder_add(&pixmaps, "(ii@ay)", decoded->width, decoded->height,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, decoded->argb.data(), decoded->argb.size(), 1));
  }
  return g_variant_builder_end(&pixmaps);
}

// One entry of the exported menu; its number is its place in `nodes`.
struct Node {
  TrayMenuItem::Kind kind = TrayMenuItem::Kind::submenu;  // node 0, the root, is a submenu
  std::string item_id;
  std::string text;
  bool enabled = true;
  // Three states: unset shows no check mark at all, false an unticked one, true a ticked one.
  std::optional<bool> checked;
  std::optional<std::string> icon;
  std::vector<std::string> shortcut;  // empty: none shown
  // Numbers of the direct children in display order. They are larger than the node's own number,
  // as a parent is stored before its children.
  std::vector<int> children;
};

class SniTray;

// The tree is stored flat, so a number from the host is looked up by index. Nodes are added only
// during construction; updates change them in place, which keeps the numbers valid while the host
// holds them.
class SniMenu final : public commands::NativeMenu {
 public:
  SniMenu(const std::vector<TrayMenuItem>& items, std::shared_ptr<const StatusImages> images)
      : images_(std::move(images)) {
    // The root goes in first so that it gets number 0, the id the protocol gives to the whole
    // menu.
    nodes.emplace_back();
    // In an assignment the right side is evaluated first, so nodes[0] is looked up after add() has
    // finished growing the vector.
    nodes[0].children = add(items);
  }
  ~SniMenu() override;

  // Numbers entries depth first and returns those of this level only. With entries A, B (holding C
  // and D) and E, they become 1, 2, 3, 4, 5 and the top call returns 1, 2, 5.
  std::vector<int> add(const std::vector<TrayMenuItem>& items) {
    std::vector<int> numbers;
    for (const TrayMenuItem& item : items) {
      const int number = static_cast<int>(nodes.size());
      nodes.push_back(Node{item.kind, item.id, item.text, item.enabled, item.checked, item.icon,
                           shortcut_keys(item.accelerator), {}});
      if (item.kind == TrayMenuItem::Kind::submenu) {
        // The recursive call can reallocate `nodes`, so the parent is looked up by number
        // afterwards; a reference taken before the call could dangle.
        std::vector<int> children = add(item.items);
        nodes[static_cast<std::size_t>(number)].children = std::move(children);
      }
      numbers.push_back(number);
    }
    return numbers;
  }

  // Takes the texts, flags and ticks of `items` (same shape); the numbers of
  // the entries that changed.
  void update(const std::vector<int>& numbers, const std::vector<TrayMenuItem>& items, std::vector<int>& changed) {
    // Old and new entries are paired by position, and the walk ends with the shorter list. The
    // reference to the node holds through the recursion because updating never adds nodes.
    for (std::size_t i = 0; i < numbers.size() && i < items.size(); ++i) {
      Node& node = nodes[static_cast<std::size_t>(numbers[i])];
      const TrayMenuItem& item = items[i];
      std::vector<std::string> shortcut = shortcut_keys(item.accelerator);
      if (node.text != item.text || node.enabled != item.enabled || node.checked != item.checked ||
          node.shortcut != shortcut) {
        node.text = item.text;
        node.enabled = item.enabled;
        node.checked = item.checked;
        node.shortcut = std::move(shortcut);
        changed.push_back(numbers[i]);
      }
      // Goes down whether or not the submenu's own line changed, since a changed child does not
      // mark its parent.
      if (item.kind == TrayMenuItem::Kind::submenu) update(node.children, item.items, changed);
    }
  }

  // Returns a floating dictionary that the caller must pass on or sink. The number is used as an
  // index unchecked, so ids from the host go through has() first.
  GVariant* properties(int number) const {
    const Node& node = nodes[static_cast<std::size_t>(number)];
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    // The root has no line of its own to show, so the only thing told about it is that it has
    // children.
    if (number == 0) {
      g_variant_builder_add(&builder, "{sv}", "children-display", g_variant_new_string("submenu"));
      return g_variant_builder_end(&builder);
    }
    if (node.kind == TrayMenuItem::Kind::separator) {
      g_variant_builder_add(&builder, "{sv}", "type", g_variant_new_string("separator"));
      return g_variant_builder_end(&builder);
    }
    g_variant_builder_add(&builder, "{sv}", "label", g_variant_new_string(menu_label(node.text).c_str()));
    g_variant_builder_add(&builder, "{sv}", "enabled", g_variant_new_boolean(node.enabled));
    if (!node.shortcut.empty()) g_variant_builder_add(&builder, "{sv}", "shortcut", shortcut_variant(node.shortcut));
    // One role per entry, in this order: a submenu shows neither tick nor image, and an entry with
    // both a tick and an icon shows the tick.
    if (node.kind == TrayMenuItem::Kind::submenu) {
      g_variant_builder_add(&builder, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else if (node.checked) {
      g_variant_builder_add(&builder, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
      g_variant_builder_add(&builder, "{sv}", "toggle-state", g_variant_new_int32(*node.checked ? 1 : 0));
    } else if (node.icon) {
      const StatusImage& image = (*images_)[status_index(*node.icon)];
      if (!image.name.empty()) {
        g_variant_builder_add(&builder, "{sv}", "icon-name", g_variant_new_string(image.name.c_str()));
      } else if (!image.png.empty()) {
        g_variant_builder_add(&builder, "{sv}", "icon-data",
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, image.png.data(), image.png.size(), 1));
      }
    }
    return g_variant_builder_end(&builder);
  }

  // Depth counts the levels below the node: 0 gives the node alone, 1 adds its direct children
  // with empty child lists, and a negative depth is passed on unchanged, so it never reaches 0 and
  // yields the whole subtree.
  GVariant* layout(int number, int depth) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (depth != 0) {
      for (int child : nodes[static_cast<std::size_t>(number)].children) {
        // Children travel as variants in a list, because a D-Bus signature cannot describe a type
        // that contains itself.
        g_variant_builder_add(&children, "v", layout(child, depth < 0 ? depth : depth - 1));
      }
    }
    return g_variant_new("(i@a{sv}@av)", number, properties(number), g_variant_builder_end(&children));
  }

  // Gate for ids that come from the host. The sign is tested before the conversion to an unsigned
  // type.
  bool has(int number) const { return number >= 0 && static_cast<std::size_t>(number) < nodes.size(); }

  std::vector<Node> nodes;
  // Set only while the menu is attached, and cleared by the tray when another menu takes its place
  // or the tray goes away.
  SniTray* owner = nullptr;  // the tray that shows it

 private:
  // Shared ownership, so the images remain even if the menu outlives the tray.
  std::shared_ptr<const StatusImages> images_;  // the tray's
};

// Its address is given to GDBus as plain user data, for both the exported objects and the calls to
// the watcher. The destructor therefore has to end all of these, and the object must stay where it
// was made.
class SniTray final : public commands::TrayLayer {
 public:
  SniTray(GDBusConnection* connection, TrayEvents events, GtkIconTheme* theme)
      : connection_(G_DBUS_CONNECTION(g_object_ref(connection))),
        events_(std::move(events)),
        status_images_(std::make_shared<const StatusImages>(look_up_status_images(theme))) {
    // Exporting comes before registering: a host may read the item as soon as the watcher
    // announces it, and must find both objects there.
    export_objects();
    register_with_host();
  }

  ~SniTray() override {
    // Answers still on their way then find no tray.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    // The menu may outlive the tray. Without this its destructor would call detach on a tray that
    // is gone.
    if (attached_ != nullptr) attached_->owner = nullptr;
    // 0 means the object was never registered, as after a failed export.
    if (item_registration_ != 0) g_dbus_connection_unregister_object(connection_, item_registration_);
    if (menu_registration_ != 0) g_dbus_connection_unregister_object(connection_, menu_registration_);
    g_object_unref(connection_);
  }

  // Nothing reaches the bus yet; the host sees the menu once set_icon_menu attaches it.
  std::expected<std::unique_ptr<commands::NativeMenu>, std::string> build_menu(
      const std::vector<TrayMenuItem>& items) override {
    return std::make_unique<SniMenu>(items, status_images_);
  }

  // The menu must be one made by build_menu, since the cast is unchecked. A menu that is not
  // attached is updated without a signal, and the host reads the new values when it is attached.
  std::expected<void, std::string> update_menu(commands::NativeMenu& menu,
                                               const std::vector<TrayMenuItem>& items) override {
    auto& sni = static_cast<SniMenu&>(menu);
    std::vector<int> changed;
    sni.update(sni.nodes[0].children, items, changed);
    if (&sni == attached_ && !changed.empty()) announce(sni, changed);
    return {};
  }

  // Can turn from true to false after construction, because the watcher's answers arrive later on
  // the main loop.
  bool has_icon(std::string_view icon_id) override { return icon_id == "main" && !absent_; }

  std::expected<void, std::string> set_icon_menu(std::string_view icon_id, commands::NativeMenu& menu) override {
    if (!has_icon(icon_id)) return std::unexpected("no tray icon " + std::string(icon_id));
    // The previous menu is released first, so that its later destruction does not reach this tray.
    // Setting the same menu again also works, as its owner is filled in again below.
    if (attached_ != nullptr) attached_->owner = nullptr;
    attached_ = &static_cast<SniMenu&>(menu);
    attached_->owner = this;
    // Raised before the signal so that the host sees a number newer than its last layout: the
    // first menu is announced as revision 2. Parent 0 in the signal covers the whole tree.
    ++revision_;
    emit_menu_signal("LayoutUpdated", g_variant_new("(ui)", revision_, 0));
    return {};
  }

  // Called from the menu's destructor. Afterwards the host's request for the root is answered with
  // an empty menu.
  void detach(const SniMenu* menu) {
    if (attached_ == menu) attached_ = nullptr;
  }

 private:
  // Once, at start: the theme is not asked again on each menu update.
  static StatusImages look_up_status_images(GtkIconTheme* theme) {
    // The default theme belongs to a screen, so it is asked for only when there is one. Otherwise
    // the theme stays null and all the images are drawn.
    if (theme == nullptr && gdk_screen_get_default() != nullptr) theme = gtk_icon_theme_get_default();
    StatusImages images;
    std::string drawn;
    for (std::size_t i = 0; i < kStatuses.size(); ++i) {
      images[i] = status_image(theme, kStatuses[i]);
      // Collects the names for one log line, separated by spaces, such as "user-away user-busy".
      if (images[i].name.empty()) drawn += (drawn.empty() ? "" : " ") + std::string(kStatuses[i].name);
    }
    if (!drawn.empty()) velm::log::info(tray_log(), "icon theme lacks status images: they are drawn", velm::log::kv("names", drawn));
    return images;
  }

  void export_objects() {
    GError* error = nullptr;
    GDBusNodeInfo* item = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    GDBusNodeInfo* menu = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
    static const GDBusInterfaceVTable item_table = {&SniTray::on_item_call, &SniTray::on_item_property, nullptr, {}};
    static const GDBusInterfaceVTable menu_table = {&SniTray::on_menu_call, &SniTray::on_menu_property, nullptr, {}};
    // Returns 0 and fills `error` on failure. No destroy callback is given, so only the tray's
    // destructor ends the registration.
    item_registration_ =
        g_dbus_connection_register_object(connection_, kItemPath, item->interfaces[0], &item_table, this, nullptr, &error);
    if (error == nullptr) {
      // Tried only when the first call succeeded, since GLib does not allow an error that is
      // already set to be passed on to another call.
      menu_registration_ = g_dbus_connection_register_object(connection_, kMenuPath, menu->interfaces[0], &menu_table,
                                                             this, nullptr, &error);
    }
    if (error != nullptr) {
      velm::log::warn(tray_log(), "tray icon cannot be exported", velm::log::kv("error", error->message));
      // Keeps the tray from registering with the watcher. If only the menu failed, the item stays
      // exported until the destructor removes it.
      absent_ = true;
      g_error_free(error);
    }
    // The connection holds its own references to the registered interfaces, so the parsed
    // descriptions can be released.
    g_dbus_node_info_unref(item);
    g_dbus_node_info_unref(menu);
  }

  // The host answers later; until it refuses, the icon counts as present.
  void register_with_host() {
    if (absent_) return;
    // The no-auto-start flag keeps this call from launching a watcher: when none is running, it
    // fails and the icon counts as absent. The unique name ties the item to this very connection.
    g_dbus_connection_call(connection_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                           "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                           g_variant_new("(s)", g_dbus_connection_get_unique_name(connection_)), nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable_, &SniTray::on_registered, this);
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
      // After a cancel `self` points to a destroyed tray, so the error is examined before `self`
      // is used. GIO reports the cancel even when the reply had already arrived.
      if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) static_cast<SniTray*>(self)->host_missing(error->message);
      g_error_free(error);
      return;
    }
    g_variant_unref(reply);
    // A watcher may run with no host to show its items.
    g_dbus_connection_call(G_DBUS_CONNECTION(source), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                           "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                           static_cast<SniTray*>(self)->cancellable_, &SniTray::on_host_asked, self);
  }

  // A watcher that cannot say counts as one with a host.
  static void on_host_asked(GObject* source, GAsyncResult* result, gpointer self) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    // Covers both a failed query and a cancelled one. Returning before `self` is touched matters
    // for the second, where the tray no longer exists.
    if (reply == nullptr) return;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // Only an explicit false counts as no host; a value of some other type is treated like true.
    const bool host = !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    if (!host) static_cast<SniTray*>(self)->host_missing("the watcher has no host registered");
  }

  // From here on has_icon answers false and set_icon_menu refuses. The exported objects stay until
  // the tray is destroyed.
  void host_missing(const char* why) {
    velm::log::info(tray_log(), "no tray host: the tray icon is absent", velm::log::kv("error", why));
    absent_ = true;
  }

  // Sends the full current properties of each changed entry, not just the one that differs.
  void announce(const SniMenu& menu, const std::vector<int>& changed) {
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    for (int number : changed) g_variant_builder_add(&updated, "(i@a{sv})", number, menu.properties(number));
    GVariantBuilder removed;
    g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
    emit_menu_signal("ItemsPropertiesUpdated", g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated),
                                                              g_variant_builder_end(&removed)));
  }

  // A null destination broadcasts the signal to whoever listens. The floating parameters are
  // consumed by the call.
  void emit_menu_signal(const char* name, GVariant* parameters) {
    g_dbus_connection_emit_signal(connection_, nullptr, kMenuPath, "com.canonical.dbusmenu", name, parameters, nullptr);
  }

  // GDBus asks only for properties declared in kItemXml, and each of them has a line here. One
  // added to the XML needs its line too. The values returned are new, and GDBus takes them over.
  static GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                    GError**, gpointer) {
    const std::string_view p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string("velmora");
    if (p == "Title") return g_variant_new_string("Velmora");
    if (p == "Status") return g_variant_new_string("Active");
    // No theme name: the host draws the program's own image.
    if (p == "IconName") return g_variant_new_string("");
    if (p == "IconPixmap") return icon_pixmap();
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    if (p == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), "Velmora", "");
    return nullptr;
  }

  // The menu opens by itself (ItemIsMenu); a click asks for nothing else.
  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                           GDBusMethodInvocation* invocation, gpointer) {
    // The item's methods declare no results, so an empty reply fits them all. It still has to be
    // sent, or the host would wait until its call times out.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // As with the item, the names checked here must keep covering the properties that kMenuXml
  // declares.
  static GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                    GError**, gpointer) {
    const std::string_view p = name;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }

  // GDBus needs a plain function; the tray comes back from the user data given at registration.
  static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<SniTray*>(self)->menu_call(method, parameters, invocation);
  }

  // Each path must answer the invocation exactly once, and answering gives up the reference to it,
  // so it is not used afterwards. Argument types need no check here, as GDBus has already compared
  // them with kMenuXml.
  void menu_call(std::string_view method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    const SniMenu* menu = attached_;
    if (method == "GetLayout") {
      gint32 parent = 0;
      gint32 depth = -1;
      // The null skips the host's list of wanted property names; entries are sent with all their
      // properties.
      g_variant_get(parameters, "(ii@as)", &parent, &depth, nullptr);
      // A host may ask before a menu is attached. It then gets a bare root instead of an error;
      // the temporary menu has no owner, so its destructor leaves the tray alone.
      if (menu == nullptr && parent == 0) {
        const SniMenu empty({}, status_images_);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", revision_, empty.layout(0, depth)));
        return;
      }
      if (menu == nullptr || !menu->has(parent)) return fail(invocation, "no such menu entry");
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", revision_, menu->layout(parent, depth)));
    } else if (method == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      g_variant_get(parameters, "(ai@as)", &ids, nullptr);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      gint32 id = 0;
      while (g_variant_iter_next(ids, "i", &id)) {
        // Unknown ids are left out, so one stale id does not fail the request for the others.
        if (menu != nullptr && menu->has(id)) g_variant_builder_add(&out, "(i@a{sv})", id, menu->properties(id));
      }
      g_variant_iter_free(ids);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    } else if (method == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      // "&s" borrows the string from `parameters`, so it is not freed and is valid only as long as
      // they are.
      g_variant_get(parameters, "(i&s)", &id, &name);
      GVariant* properties = menu != nullptr && menu->has(id) ? menu->properties(id) : nullptr;
      GVariant* value = properties != nullptr ? g_variant_lookup_value(properties, name, nullptr) : nullptr;
      // The dictionary was only needed for the lookup and is still floating, so it is sunk before
      // being released. The value found has a reference of its own and survives this.
      if (properties != nullptr) g_variant_unref(g_variant_ref_sink(properties));
      if (value == nullptr) return fail(invocation, "no such property");
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      // Unlike a freshly built value this one is not floating, so the reply took its own reference
      // and ours is dropped here.
      g_variant_unref(value);
    } else if (method == "Event") {
      gint32 id = 0;
      const gchar* kind = nullptr;
      g_variant_get(parameters, "(i&svu)", &id, &kind, nullptr, nullptr);
      // The handler runs before the reply is sent and may replace the menu, so `menu` is not used
      // again in this branch.
      event(id, kind);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (method == "EventGroup") {
      // Events are handled in the order given, just like single ones. event() reads attached_
      // afresh each time, so a handler that swaps the menu does not leave the next event with an
      // old pointer.
      GVariantIter* events = nullptr;
      g_variant_get(parameters, "(a(isvu))", &events);
      gint32 id = 0;
      const gchar* kind = nullptr;
      while (g_variant_iter_next(events, "(i&svu)", &id, &kind, nullptr, nullptr)) event(id, kind);
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else if (method == "AboutToShow") {
      gint32 id = 0;
      g_variant_get(parameters, "(i)", &id);
      // Only the root reports an opening; submenus of an open menu do not. Changes the handler
      // makes at once are signalled before the reply, so the reply itself can say that no new
      // layout is needed.
      if (id == 0) opening();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (method == "AboutToShowGroup") {
      GVariantIter* ids = nullptr;
      g_variant_get(parameters, "(ai)", &ids);
      gint32 id = 0;
      // Folds the list into one flag, so "opening" is reported at most once per call even if id 0
      // occurs twice.
      bool root = false;
      while (g_variant_iter_next(ids, "i", &id)) root = root || id == 0;
      g_variant_iter_free(ids);
      if (root) opening();
      GVariant* none = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
      GVariant* no_errors = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", none, no_errors));
    } else {
      fail(invocation, "unknown method");
    }
  }

  static void fail(GDBusMethodInvocation* invocation, const char* text) {
    g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, text);
  }

  // Either callback may be left unset, and calling an empty std::function would throw.
  void opening() {
    if (events_.opening) events_.opening();
  }

  void event(int id, std::string_view kind) {
    // Hosts send other kinds too, such as hovering, and those are ignored. The id is checked
    // before it is used as an index, and the root is not an entry one can choose.
    if (kind != "clicked" || attached_ == nullptr || !attached_->has(id) || id == 0) return;
    const Node& node = attached_->nodes[static_cast<std::size_t>(id)];
    // Separators and submenus are not reported. The id is passed by value, so the handler has its
    // own copy even if it destroys the menu that holds `node`.
    if (node.kind == TrayMenuItem::Kind::item && events_.selected) events_.selected(node.item_id);
  }

  GDBusConnection* connection_;
  TrayEvents events_;
  guint item_registration_ = 0;
  guint menu_registration_ = 0;
  bool absent_ = false;         // no tray host took the icon
  GCancellable* cancellable_ = g_cancellable_new();  // the calls to the watcher still answering
  SniMenu* attached_ = nullptr;  // the menu the icon shows; owned by the shell's tray state
  // Raised only when a menu is attached; property updates leave it alone, since the layout keeps
  // its shape.
  guint32 revision_ = 1;         // of the exported layout
  std::shared_ptr<const StatusImages> status_images_;  // shared with the menus it builds
};

// Defined down here because the call to detach needs the full definition of SniTray.
SniMenu::~SniMenu() {
  if (owner != nullptr) owner->detach(this);
}

}  // namespace

// Checks the text part by part between plus signs. " Super +M" gives "super" and so none, while
// "Ctrl+Alt+M" passes all three parts and is returned as it came. Parts are compared whole, so a
// longer word that merely begins with "win" does not match.
std::optional<std::string> tray_accelerator_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  constexpr std::array<std::string_view, 6> kLogoKeys = {"cmd", "command", "meta", "super", "win", "windows"};
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  for (std::string_view rest = *text;;) {
    const std::size_t plus = rest.find('+');
    std::string_view part = rest.substr(0, plus);
    const std::size_t first = part.find_first_not_of(kSpace);
    // A blank part is handled on its own, because the subtraction below needs a character that is
    // not white space. It becomes empty and matches no logo key.
    part = first == std::string_view::npos ? std::string_view()
                                           : part.substr(first, part.find_last_not_of(kSpace) - first + 1);
    std::string lower(part);
    // Lowers ASCII letters only, independent of the locale, and only in the copy used for
    // comparing.
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (std::find(kLogoKeys.begin(), kLogoKeys.end(), lower) != kLogoKeys.end()) return std::nullopt;
    // No plus sign left means that this was the last part. Empty text ends here too, on the first
    // round.
    if (plus == std::string_view::npos) return text;
    // Text that ends in a plus sign leaves an empty rest, which gets one more round as an empty
    // part and then ends the loop.
    rest.remove_prefix(plus + 1);
  }
}

// The logo-key test comes before parsing, so such text gives no keys whatever the parser makes of
// it. The result is either empty or ends in the key itself.
std::vector<std::string> shortcut_keys(const std::optional<std::string>& accelerator) {
  const std::optional<std::string> shown = tray_accelerator_text(accelerator);
  if (!shown) return {};
  const auto parsed = commands::parse_shortcut(*shown);
  if (!parsed) return {};  // text the parser refuses shows no accelerator
  std::vector<std::string> keys;
  // Modifiers come out in this fixed order, however the text ordered them. With all three set and
  // the key M the result is Control, Alt, Shift, m, the longest there is.
  if (parsed->modifiers & commands::modifier::ctrl) keys.emplace_back("Control");
  if (parsed->modifiers & commands::modifier::alt) keys.emplace_back("Alt");
  if (parsed->modifiers & commands::modifier::shift) keys.emplace_back("Shift");
  keys.push_back(dbusmenu_key(parsed->key));
  return keys;
}

// The connection must not be null; the tray takes its own reference to it. Export and the
// registration call happen during construction, but the watcher's answer needs the main loop to
// run.
std::unique_ptr<commands::TrayLayer> make_sni_tray(GDBusConnection* connection, TrayEvents events,
                                                   GtkIconTheme* theme) {
  return std::make_unique<SniTray>(connection, std::move(events), theme);
}

}  // namespace velm::desktop::tray
