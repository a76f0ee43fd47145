// The tray over AppIndicator (StatusNotifierItem, with the library's own XEmbed fallback) and a
// GtkMenu.
//
// Clicks: the StatusNotifier protocol has no raw mouse events, so `on_icon` is never called
// here. The primary activation (a left click) opens the menu, which is also what the
// menu-on-left-click option asks for, and so does a right click. The secondary activation (a
// middle click, on StatusNotifier hosts and on the XEmbed fallback alike) chooses the menu's first
// item, the icon's default action. The library only activates a visible menu item there, so the
// target cannot be an extra hidden item that would report a click instead.
//
// The image: a StatusNotifier host is another process and takes icons by name or by file, so the
// decoded image is written as a PNG into a private folder (0700) under $XDG_RUNTIME_DIR, else the
// system's temporary folder, and removed with the icon.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "platform/platform.hpp"
#include "shell/tray_impl.hpp"

namespace twk::shell {

namespace {

std::string gerror_text(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

template <class T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

// The RGBA pixels as a pixbuf sharing nothing with the image.
GObjectPtr<GdkPixbuf> pixbuf_of(const Image& image) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height);
  if (!pixbuf) return nullptr;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const std::size_t row = static_cast<std::size_t>(image.width) * 4;
  for (int y = 0; y < image.height; ++y)
    std::memcpy(pixels + static_cast<std::size_t>(y) * stride, image.rgba.data() + y * row, row);
  return GObjectPtr<GdkPixbuf>(pixbuf);
}

// A private folder for the icon files of this process, made on first use.
Result<std::filesystem::path> private_icon_dir() {
  static std::filesystem::path dir;
  if (!dir.empty()) return dir;
  std::filesystem::path base;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime &&
      std::filesystem::path(runtime).is_absolute() && ::access(runtime, W_OK | X_OK) == 0)
    base = runtime;
  else
    base = platform::temp_dir();
  std::string pattern = (base / "tarnwick-tray-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return fail("failed to create the tray icon folder: " + platform::system_error_text(errno));
  dir = pattern;
  return dir;
}

// What a menu item's signal needs, kept alive by the item itself. The callbacks are shared so
// that a callback that removes the icon (quit) does not free itself while it runs.
struct Callbacks {
  App* app = nullptr;
  std::function<void(App&, const std::string&)> on_menu;
  std::function<void(App&, const TrayIconEvent&)> on_icon;
};
struct ItemData {
  std::shared_ptr<Callbacks> callbacks;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  // The handler may destroy this menu (and with it `item`): work on copies.
  std::shared_ptr<Callbacks> callbacks = item->callbacks;
  std::string id = item->id;
  if (callbacks->on_menu) callbacks->on_menu(*callbacks->app, id);
}

void delete_item_data(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

// The indicator's id: names its D-Bus object and the fallback icon's window; letters, digits,
// '-' and '_' only.
std::string indicator_id(const std::string& id) {
  const char* prg = g_get_prgname();
  std::string out = std::string(prg && *prg ? prg : "tarnwick") + "-" + id;
  for (char& c : out)
    if (!g_ascii_isalnum(c) && c != '-' && c != '_') c = '_';
  return out;
}

class AppIndicatorTray final : public TrayIcon {
 public:
  AppIndicatorTray(std::string id, std::filesystem::path icon_file)
      : id_(std::move(id)), icon_file_(std::move(icon_file)) {}
  AppIndicatorTray(const AppIndicatorTray&) = delete;
  AppIndicatorTray& operator=(const AppIndicatorTray&) = delete;

  ~AppIndicatorTray() override {
    if (indicator_) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
    }
    if (menu_) {
      gtk_widget_destroy(GTK_WIDGET(menu_));
      g_object_unref(menu_);
    }
    if (!icon_file_.empty()) {
      std::error_code ec;
      std::filesystem::remove(icon_file_, ec);
    }
  }

  const std::string& id() const override { return id_; }

  Status set_visible(bool visible) override {
    app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE
                                                 : APP_INDICATOR_STATUS_PASSIVE);
    return {};
  }

  Status build(TrayIconSpec& spec, App& app) {
    auto callbacks = std::make_shared<Callbacks>();
    callbacks->app = &app;
    callbacks->on_menu = std::move(spec.on_menu);
    callbacks->on_icon = std::move(spec.on_icon);

    menu_ = GTK_MENU(gtk_menu_new());
    g_object_ref_sink(menu_);
    GtkWidget* first_item = nullptr;
    for (const MenuEntry& entry : spec.menu) {
      GtkWidget* widget;
      if (const auto* item = std::get_if<MenuItem>(&entry)) {
        widget = gtk_menu_item_new_with_label(item->text.c_str());
        if (!first_item) first_item = widget;
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate),
                              new ItemData{callbacks, item->id}, delete_item_data, GConnectFlags{});
      } else {
        widget = gtk_separator_menu_item_new();
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
      gtk_widget_show(widget);
    }
    indicator_ = app_indicator_new(indicator_id(id_).c_str(), icon_file_.c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return fail("failed to create the tray icon " + id_);
    // Hosts show the title as the icon's tooltip.
    app_indicator_set_title(indicator_, spec.tooltip.c_str());
    app_indicator_set_icon_full(indicator_, icon_file_.c_str(), spec.tooltip.c_str());
    app_indicator_set_menu(indicator_, menu_);
    // The first item is the icon's default action: a middle click chooses it.
    if (first_item) app_indicator_set_secondary_activate_target(indicator_, first_item);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

 private:
  std::string id_;
  std::filesystem::path icon_file_;
  AppIndicator* indicator_ = nullptr;
  GtkMenu* menu_ = nullptr;
};

// Writes the image as a PNG file of its own for the panel.
Result<std::filesystem::path> write_icon_file(const std::string& id, const Image& image) {
  auto dir = private_icon_dir();
  if (!dir) return fail(dir.error());
  GObjectPtr<GdkPixbuf> pixbuf = pixbuf_of(image);
  if (!pixbuf) return fail("failed to store the tray icon image");
  // Every icon gets a fresh name: hosts cache images by path.
  static std::atomic<unsigned> serial{0};
  std::string name = id;
  for (char& c : name)
    if (!g_ascii_isalnum(c) && c != '-' && c != '_') c = '_';
  std::filesystem::path file = *dir / (name + "-" + std::to_string(++serial) + ".png");
  GError* error = nullptr;
  if (!gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", &error, nullptr))
    return fail("failed to store the tray icon image: " +
               gerror_text(error, "the PNG encoder failed"));
  return file;
}

}  // namespace

Result<std::unique_ptr<TrayIcon>> create_tray_icon(App& app, TrayIconSpec spec) {
  if (spec.id.empty()) return fail(std::string("a tray icon needs an id"));
  if (spec.icon.width <= 0 || spec.icon.height <= 0 ||
      spec.icon.rgba.size() != static_cast<std::size_t>(spec.icon.width) * spec.icon.height * 4)
    return fail("the image of the tray icon " + spec.id + " is empty or damaged");
  auto file = write_icon_file(spec.id, spec.icon);
  if (!file) return fail(file.error());
  auto tray = std::make_unique<AppIndicatorTray>(spec.id, *file);
  if (auto built = tray->build(spec, app); !built) return fail(built.error());
  return std::unique_ptr<TrayIcon>(std::move(tray));
}

}  // namespace twk::shell
