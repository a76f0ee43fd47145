// Whether the application's tray icon is shown (tray_hosts.hpp).
//
// An icon is seen in one of two ways. Its StatusNotifier item is registered with the session's
// watcher (org.kde.StatusNotifierWatcher) while a host is registered there as well; or, where no
// watcher runs, the indicator library's XEmbed stand-in is docked in a system tray, which the icon
// itself knows (tray.cpp).
//
// The watcher's word is taken from its properties: IsStatusNotifierHostRegistered, and
// RegisteredStatusNotifierItems, whose entries name an item by its connection's unique name,
// alone or followed by the item's object path. Watchers differ in what they announce, so the
// watcher is asked again
// - when it comes, and whenever it sends any signal;
// - when the library's registration of an item changes;
// - when any name leaves the bus while a host is registered: a watcher may drop a host that ended
//   without a signal of any kind, so it is asked at once and again a moment later, in case it had
//   not yet seen the host go;
// - every kPollMs, for whatever goes unannounced still.
// A watcher whose name is on the bus before its object refuses the library's first registration,
// and the library does not try again. So while the watcher does not answer, or answers without
// our item, it is asked again after kRetryFirstMs, then less and less often; each of those
// answers that lacks our item has the icons register their items again.
#include "shell/tray_hosts.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace twk::shell {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// The second question after a name left the bus.
constexpr guint kRecheckMs = 1000;
// The questions while the watcher does not list our item: the first after this long, each next
// one twice as late, up to kRetryMaxMs.
constexpr guint kRetryFirstMs = 1000;
constexpr guint kRetryMaxMs = 16000;
// The questions otherwise.
constexpr guint kPollMs = 10000;

struct Watch {
  std::vector<WatchedIcon*> icons;
  std::function<void(bool)> listener;
  bool reported = false;  // what the listener was last told

  guint name_watch = 0;
  GDBusConnection* bus = nullptr;  // while the watcher's name has an owner
  guint watcher_signals = 0;
  guint bus_signals = 0;
  GCancellable* query = nullptr;   // the question on its way
  bool query_registers = false;    // its answer has the icons register when it lacks our item
  bool host = false;               // a host registered, at the watcher's last answer
  bool listed = false;             // an item of this connection registered, at its last answer
  guint next_query = 0;            // timer
  bool retrying = false;           // next_query is a retry
  guint retry_ms = kRetryFirstMs;  // the wait before the next retry
  guint recheck = 0;               // timer
};

Watch& watch() {
  static Watch w;
  return w;
}

void remove_source(guint& id) {
  if (id) g_source_remove(std::exchange(id, 0));
}

// Tells the listener when the answer changed.
void report() {
  Watch& w = watch();
  const bool now = tray_icon_shown();
  if (now == w.reported) return;
  w.reported = now;
  if (w.listener) w.listener(now);
}

bool any_visible_icon() {
  const auto& icons = watch().icons;
  return std::any_of(icons.begin(), icons.end(),
                     [](const WatchedIcon* icon) { return icon->visible(); });
}

// Whether an entry of RegisteredStatusNotifierItems names an item of connection `unique`.
bool names_connection(std::string_view entry, std::string_view unique) {
  return !unique.empty() && entry.starts_with(unique) &&
         (entry.size() == unique.size() || entry[unique.size()] == '/');
}

void ask_watcher(bool register_unlisted);

gboolean on_next_question(gpointer) {
  Watch& w = watch();
  w.next_query = 0;
  ask_watcher(w.retrying);
  return G_SOURCE_REMOVE;
}

void plan_question(guint ms, bool retry) {
  Watch& w = watch();
  remove_source(w.next_query);
  w.retrying = retry;
  w.next_query = g_timeout_add(ms, on_next_question, nullptr);
}

void on_answer(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    // A cancelled question was replaced by a newer one, or its watcher is gone.
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    if (cancelled) return;
  }
  Watch& w = watch();
  g_clear_object(&w.query);
  const bool registers = std::exchange(w.query_registers, false);
  w.host = w.listed = false;
  if (reply) {
    GVariant* properties = g_variant_get_child_value(reply, 0);
    if (GVariant* host = g_variant_lookup_value(properties, "IsStatusNotifierHostRegistered",
                                                G_VARIANT_TYPE_BOOLEAN)) {
      w.host = g_variant_get_boolean(host);
      g_variant_unref(host);
    }
    if (GVariant* items = g_variant_lookup_value(properties, "RegisteredStatusNotifierItems",
                                                 G_VARIANT_TYPE_STRING_ARRAY)) {
      const char* unique = g_dbus_connection_get_unique_name(w.bus);
      const std::string_view ours = unique ? unique : "";
      GVariantIter it;
      g_variant_iter_init(&it, items);
      const char* entry = nullptr;
      while (g_variant_iter_next(&it, "&s", &entry))
        if (names_connection(entry, ours)) w.listed = true;
      g_variant_unref(items);
    }
    g_variant_unref(properties);
    g_variant_unref(reply);
  }

  if (reply && (w.listed || !any_visible_icon())) {
    w.retry_ms = kRetryFirstMs;
    plan_question(kPollMs, false);
  } else if (registers || !w.retrying) {
    if (registers && reply) {
      // The icons may go while they register.
      const std::vector<WatchedIcon*> icons = w.icons;
      for (WatchedIcon* icon : icons)
        if (std::find(w.icons.begin(), w.icons.end(), icon) != w.icons.end() && icon->visible())
          icon->register_item();
    }
    plan_question(w.retry_ms, true);
    w.retry_ms = std::min(w.retry_ms * 2, kRetryMaxMs);
  }
  report();
}

// Asks the watcher for its properties; a question on its way is replaced (and what it was to do
// is kept).
void ask_watcher(bool register_unlisted) {
  Watch& w = watch();
  if (!w.bus) return;
  if (w.query) {
    register_unlisted = register_unlisted || w.query_registers;
    g_cancellable_cancel(w.query);
    g_object_unref(w.query);
  }
  w.query = g_cancellable_new();
  w.query_registers = register_unlisted;
  g_dbus_connection_call(w.bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties",
                         "GetAll", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(a{sv})"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, w.query, on_answer, nullptr);
}

void forget_watcher() {
  Watch& w = watch();
  if (w.query) {
    g_cancellable_cancel(w.query);
    g_clear_object(&w.query);
  }
  w.query_registers = false;
  if (w.bus) {
    if (w.watcher_signals) g_dbus_connection_signal_unsubscribe(w.bus, w.watcher_signals);
    if (w.bus_signals) g_dbus_connection_signal_unsubscribe(w.bus, w.bus_signals);
    g_clear_object(&w.bus);
  }
  w.watcher_signals = w.bus_signals = 0;
  remove_source(w.next_query);
  remove_source(w.recheck);
  w.retrying = false;
  w.retry_ms = kRetryFirstMs;
  w.host = w.listed = false;
}

// Any signal of the watcher (hosts and items registering or leaving, property changes).
void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant*, gpointer) {
  ask_watcher(false);
}

gboolean on_recheck(gpointer) {
  watch().recheck = 0;
  ask_watcher(false);
  return G_SOURCE_REMOVE;
}

// A name left the bus: it may have been the host.
void on_name_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer) {
  Watch& w = watch();
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (!w.host || !*old_owner || *new_owner) return;
  ask_watcher(false);
  remove_source(w.recheck);
  w.recheck = g_timeout_add(kRecheckMs, on_recheck, nullptr);
}

void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer) {
  forget_watcher();
  Watch& w = watch();
  w.bus = G_DBUS_CONNECTION(g_object_ref(bus));
  w.watcher_signals = g_dbus_connection_signal_subscribe(bus, owner, nullptr, nullptr, kWatcherPath,
                                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                         on_watcher_signal, nullptr, nullptr);
  w.bus_signals = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed, nullptr,
      nullptr);
  ask_watcher(false);
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer) {
  forget_watcher();
  report();
}

}  // namespace

void watch_icon(WatchedIcon& icon) {
  Watch& w = watch();
  w.icons.push_back(&icon);
  if (!w.name_watch)
    w.name_watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                    on_watcher_appeared, on_watcher_vanished, nullptr, nullptr);
}

void unwatch_icon(WatchedIcon& icon) {
  auto& icons = watch().icons;
  icons.erase(std::remove(icons.begin(), icons.end(), &icon), icons.end());
  report();
}

void icon_state_changed() { report(); }

void item_registration_changed() {
  ask_watcher(false);
  report();
}

bool tray_icon_shown() {
  const Watch& w = watch();
  const bool registered = w.bus && w.host && w.listed;
  return std::any_of(w.icons.begin(), w.icons.end(), [&](const WatchedIcon* icon) {
    return icon->visible() && (registered || icon->embedded());
  });
}

void follow_tray_icon_shown(std::function<void(bool)> listener) {
  Watch& w = watch();
  w.listener = std::move(listener);
  w.reported = tray_icon_shown();
}

}  // namespace twk::shell
