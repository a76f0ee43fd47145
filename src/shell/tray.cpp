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
// system's temporary folder, and removed with the icon. The folder is named after the process
// ("tarnwick-tray-PID-XXXXXX"), removed when the process ends, and swept by the next process
// when its owner ended without removing it.
//
// Whether the icon is shown is followed in tray_hosts.cpp; each icon tells it whether its XEmbed
// icon is docked, and registers its item with the StatusNotifier watcher again when asked.
//
// A panel that ends without handing its icons back (a crash, SIGKILL) destroys the window of the
// XEmbed icon with its own, and GTK's requests on that window then fail: GDK's handler of X
// errors ends the process on any of them. Such errors are dropped (x_error_filter.cpp), and the
// icon's window is made anew so that it docks again when the next panel starts.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#include <gtk/gtkx.h>
// Xlib's macro would hide twk::Status below.
#undef Status
#endif

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/platform.hpp"
#include "shell/tray_hosts.hpp"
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

constexpr std::string_view kIconDirPrefix = "tarnwick-tray-";

// This process's icon folder once made (main thread; read again at exit).
std::filesystem::path& icon_dir() {
  static std::filesystem::path dir;
  return dir;
}

// Removes the icon folders in `base` of processes that have ended: ours (same user, a real
// folder, not a link) whose name carries a process id that no longer runs.
void sweep_stale_icon_dirs(const std::filesystem::path& base) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kIconDirPrefix)) continue;
    const std::string_view rest = std::string_view(name).substr(kIconDirPrefix.size());
    const auto dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 9) continue;
    long pid = 0;
    bool digits = true;
    for (char c : rest.substr(0, dash)) {
      if (c < '0' || c > '9') digits = false;
      else pid = pid * 10 + (c - '0');
    }
    if (!digits || pid <= 0 || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // still running
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

// A private folder for the icon files of this process, made on first use.
Result<std::filesystem::path> private_icon_dir() {
  std::filesystem::path& dir = icon_dir();
  if (!dir.empty()) return dir;
  std::filesystem::path base;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime &&
      std::filesystem::path(runtime).is_absolute() && ::access(runtime, W_OK | X_OK) == 0)
    base = runtime;
  else
    base = platform::temp_dir();
  sweep_stale_icon_dirs(base);
  std::string pattern =
      (base / (std::string(kIconDirPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return fail("failed to create the tray icon folder: " + platform::system_error_text(errno));
  dir = pattern;
  // Also for the ways out that skip the event loop's end (the display going away ends the
  // process through exit()).
  static bool registered = (std::atexit(remove_tray_files), true);
  (void)registered;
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

// ---- The icon where no StatusNotifier host runs
//
// The library's own fallback status icon renames its window after it is shown, which makes GTK
// realize the window anew while a resize of the old one is still pending (a Gdk-CRITICAL at every
// start), and its middle-click handler measures the status icon as if it were a widget (a
// Gtk-CRITICAL on every middle click). The indicator type below makes the status icon itself:
// named by GTK from the start, with the same clicks as on a StatusNotifier host.

class AppIndicatorTray;

struct TwkIndicator {
  AppIndicator parent;
};
struct TwkIndicatorClass {
  AppIndicatorClass parent_class;
};

GType twk_indicator_get_type();
G_DEFINE_TYPE(TwkIndicator, twk_indicator, APP_INDICATOR_TYPE)

GtkStatusIcon* make_fallback_icon(AppIndicator* indicator);
void drop_fallback_icon(AppIndicator* indicator, GtkStatusIcon* icon);

#ifdef GDK_WINDOWING_X11
// The window of a docked status icon lives inside the panel's: a panel that ends without handing
// it back (a crash, SIGKILL) takes it along, and GTK would then destroy the icon for good, which
// leaves the status icon unable to dock again. Instead the icon gets a fresh window, which waits
// for the next panel to claim the tray and docks there. Requests still made on the dead window
// fail; install_x_error_filter drops those errors, and only those.
gboolean on_icon_window_destroyed(GtkWidget* plug, GdkEvent*, gpointer) {
  const bool visible = gtk_widget_get_visible(plug);
  gtk_widget_hide(plug);
  gtk_widget_unrealize(plug);
  if (visible) gtk_widget_show(plug);
  return TRUE;
}

// Guards the embedded windows (GtkPlug) of status icons made so far: the toplevels that GTK makes
// for them, which the status icon does not hand out.
void guard_icon_windows() {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next) {
    GObject* object = G_OBJECT(l->data);
    if (!GTK_IS_PLUG(object) || g_object_get_data(object, "twk-guarded")) continue;
    g_object_set_data(object, "twk-guarded", GINT_TO_POINTER(1));
    g_signal_connect(object, "destroy-event", G_CALLBACK(on_icon_window_destroyed), nullptr);
  }
  g_list_free(toplevels);
}
#endif

void twk_indicator_class_init(TwkIndicatorClass* klass) {
  klass->parent_class.fallback = make_fallback_icon;
  klass->parent_class.unfallback = drop_fallback_icon;
}
void twk_indicator_init(TwkIndicator*) {}

class AppIndicatorTray final : public TrayIcon, public WatchedIcon {
 public:
  AppIndicatorTray(std::string id, std::filesystem::path icon_file)
      : id_(std::move(id)), icon_file_(std::move(icon_file)) {}
  AppIndicatorTray(const AppIndicatorTray&) = delete;
  AppIndicatorTray& operator=(const AppIndicatorTray&) = delete;

  ~AppIndicatorTray() override {
    unwatch_icon(*this);
    if (indicator_) {
      g_signal_handlers_disconnect_by_data(indicator_, this);
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      // The library hands its status icon back to drop_fallback_icon when it lets it go.
      g_object_set_data(G_OBJECT(indicator_), kTrayKey, nullptr);
      if (status_icon_) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_status_icon_set_visible(status_icon_, FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        forget_fallback_icon(status_icon_);
      }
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
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (status_icon_) gtk_status_icon_set_visible(status_icon_, visible);
    G_GNUC_END_IGNORE_DEPRECATIONS
    icon_state_changed();
    return {};
  }

  bool visible() const override {
    return indicator_ && app_indicator_get_status(indicator_) != APP_INDICATOR_STATUS_PASSIVE;
  }

  bool embedded() const override {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return status_icon_ && gtk_status_icon_is_embedded(status_icon_);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  // Setting the icon's name, even to the one it has, has the library check its connection: with
  // a watcher on the bus it asks the watcher to register the item, and on success drops its XEmbed
  // icon and reports the connection.
  void register_item() override {
    if (indicator_) g_object_set(G_OBJECT(indicator_), "icon-name", icon_file_.c_str(), nullptr);
  }

  static constexpr const char* kTrayKey = "twk-tray";

  // The fallback status icon, made when the library asks for one (no StatusNotifier watcher, or
  // one that refused the item).
  GtkStatusIcon* fallback_icon() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkStatusIcon* icon = gtk_status_icon_new_from_file(icon_file_.c_str());
#ifdef GDK_WINDOWING_X11
    guard_icon_windows();
#endif
    gtk_status_icon_set_title(icon, tooltip_.c_str());
    gtk_status_icon_set_tooltip_text(icon, tooltip_.c_str());
    gtk_status_icon_set_visible(icon,
                                app_indicator_get_status(indicator_) != APP_INDICATOR_STATUS_PASSIVE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(icon, "activate", G_CALLBACK(on_fallback_activate), this);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(on_fallback_popup), this);
    g_signal_connect(icon, "button-release-event", G_CALLBACK(on_fallback_release), this);
    // Docked in a system tray, or no longer (its tray gone, a panel killed outright included).
    g_signal_connect(icon, "notify::embedded", G_CALLBACK(on_fallback_embedded), this);
    status_icon_ = icon;
    return icon;
  }
  void forget_fallback_icon(GtkStatusIcon* icon) {
    g_signal_handlers_disconnect_by_data(icon, this);
    if (status_icon_ == icon) {
      status_icon_ = nullptr;
      icon_state_changed();
    }
  }

  Status build(TrayIconSetup& setup, App& app) {
    auto callbacks = std::make_shared<Callbacks>();
    callbacks->app = &app;
    callbacks->on_menu = std::move(setup.on_menu);
    callbacks->on_icon = std::move(setup.on_icon);

    menu_ = GTK_MENU(gtk_menu_new());
    g_object_ref_sink(menu_);
    GtkWidget* first_item = nullptr;
    for (const MenuEntry& entry : setup.menu) {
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
    tooltip_ = setup.tooltip;
    first_item_ = first_item;
    indicator_ = APP_INDICATOR(g_object_new(twk_indicator_get_type(), "id", indicator_id(id_).c_str(),
                                            "category", "ApplicationStatus", "icon-name",
                                            icon_file_.c_str(), nullptr));
    if (!indicator_) return fail("failed to create the tray icon " + id_);
    g_object_set_data(G_OBJECT(indicator_), kTrayKey, this);
    watch_icon(*this);
    // The item registered with a watcher, or its watcher gone.
    g_signal_connect(indicator_, "connection-changed", G_CALLBACK(on_connection_changed), this);
    // Hosts show the title as the icon's tooltip.
    app_indicator_set_title(indicator_, setup.tooltip.c_str());
    app_indicator_set_icon_full(indicator_, icon_file_.c_str(), setup.tooltip.c_str());
    app_indicator_set_menu(indicator_, menu_);
    // The first item is the icon's default action: a middle click chooses it.
    if (first_item) app_indicator_set_secondary_activate_target(indicator_, first_item);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    icon_state_changed();
    return {};
  }

 private:
  static void on_fallback_embedded(GtkStatusIcon*, GParamSpec*, gpointer) { icon_state_changed(); }
  static void on_connection_changed(AppIndicator*, gboolean, gpointer) { item_registration_changed(); }

  // A left click (activate) and a right click (popup-menu) open the menu.
  static void on_fallback_activate(GtkStatusIcon*, gpointer self) {
    gtk_menu_popup_at_pointer(static_cast<AppIndicatorTray*>(self)->menu_, nullptr);
  }
  static void on_fallback_popup(GtkStatusIcon*, guint, guint, gpointer self) {
    gtk_menu_popup_at_pointer(static_cast<AppIndicatorTray*>(self)->menu_, nullptr);
  }
  // A middle click chooses the menu's first item.
  static gboolean on_fallback_release(GtkStatusIcon*, GdkEventButton* e, gpointer self) {
    auto* tray = static_cast<AppIndicatorTray*>(self);
    if (e->button != 2 || !tray->first_item_) return FALSE;
    gtk_widget_activate(tray->first_item_);
    return TRUE;
  }

  std::string id_;
  std::filesystem::path icon_file_;
  std::string tooltip_;
  AppIndicator* indicator_ = nullptr;
  GtkMenu* menu_ = nullptr;
  GtkWidget* first_item_ = nullptr;  // owned by menu_
  GtkStatusIcon* status_icon_ = nullptr;
};

GtkStatusIcon* make_fallback_icon(AppIndicator* indicator) {
  auto* tray = static_cast<AppIndicatorTray*>(g_object_get_data(G_OBJECT(indicator), AppIndicatorTray::kTrayKey));
  return tray ? tray->fallback_icon() : nullptr;
}

void drop_fallback_icon(AppIndicator* indicator, GtkStatusIcon* icon) {
  if (!icon) return;
  if (auto* tray = static_cast<AppIndicatorTray*>(g_object_get_data(G_OBJECT(indicator), AppIndicatorTray::kTrayKey)))
    tray->forget_fallback_icon(icon);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_visible(icon, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(icon);
}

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

Result<std::unique_ptr<TrayIcon>> create_tray_icon(App& app, TrayIconSetup setup) {
  if (setup.id.empty()) return fail(std::string("a tray icon needs an id"));
  if (setup.icon.width <= 0 || setup.icon.height <= 0 ||
      setup.icon.rgba.size() != static_cast<std::size_t>(setup.icon.width) * setup.icon.height * 4)
    return fail("the image of the tray icon " + setup.id + " is empty or damaged");
  install_x_error_filter();
  auto file = write_icon_file(setup.id, setup.icon);
  if (!file) return fail(file.error());
  auto tray = std::make_unique<AppIndicatorTray>(setup.id, *file);
  if (auto built = tray->build(setup, app); !built) return fail(built.error());
  return std::unique_ptr<TrayIcon>(std::move(tray));
}

void remove_tray_files() {
  std::filesystem::path& dir = icon_dir();
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  dir.clear();
}

}  // namespace twk::shell
