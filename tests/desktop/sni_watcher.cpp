// A StatusNotifier watcher on the session bus with one host registered, as a desktop whose panel
// shows StatusNotifier icons has: items register (and are listed as their connection's name
// followed by their object path), and the watcher says a host is there.
//   sni_watcher
// Prints "ready" once it owns the watcher's name. SIGUSR1: the host leaves (the watcher stays,
// says no host is registered and signals StatusNotifierHostUnregistered). Ends on SIGTERM.
#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Owning this well-known name on the session bus is what makes this process the session's watcher.
constexpr const char* kName = "org.kde.StatusNotifierWatcher";
constexpr const char* kPath = "/StatusNotifierWatcher";

// Introspection data for the object. RegisterStatusNotifierHost is declared, but on_call records
// nothing for it, and StatusNotifierHostRegistered is never emitted.
constexpr const char* kInterface = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)XML";

// Stays null until on_bus runs, which is why the SIGUSR1 handler checks it before emitting.
GDBusConnection* g_bus = nullptr;
// A host counts as registered from the start. Only SIGUSR1 changes this, to false, and nothing
// sets it back.
bool g_host = true;
// Registered items in the order they came. Nothing here removes an entry, so an item stays listed
// after its client leaves the bus.
std::vector<std::string> g_items;
GMainLoop* g_loop = nullptr;

// Only RegisterStatusNotifierItem changes state. Every other method, RegisterStatusNotifierHost
// included, gets the same empty reply.
void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const char* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // A service that starts with '/' is an object path, so the caller's unique bus name is put in
    // front of it; for example, sender ":1.42" with "/StatusNotifierItem" becomes
    // ":1.42/StatusNotifierItem". A bus name is stored as given.
    const std::string item = service[0] == '/' ? std::string(sender) + service : service;
    bool known = false;
    for (const std::string& i : g_items) known = known || i == item;
    // A repeated registration of the same item adds no second entry and emits no second signal.
    if (!known) {
      g_items.push_back(item);
      g_dbus_connection_emit_signal(bus, nullptr, kPath, kName, "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", item.c_str()), nullptr);
    }
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Every property other than these two falls through to the item list, which in the interface
// leaves only RegisteredStatusNotifierItems.
GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                 GError**, gpointer) {
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(g_host);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  std::vector<const char*> items;
  for (const std::string& i : g_items) items.push_back(i.c_str());
  // The length is passed explicitly because the vector holds no terminating null.
  return g_variant_new_strv(items.data(), static_cast<gssize>(items.size()));
}

// Printed only once the name is owned, so a test that waits for "ready" knows the watcher will
// answer calls.
void on_acquired(GDBusConnection*, const gchar*, gpointer) {
  std::puts("ready");
  std::fflush(stdout);
}

// The name is owned without any flag to replace another owner, so if another watcher already holds
// it, this process ends instead of waiting.
void on_lost(GDBusConnection*, const gchar*, gpointer) {
  std::fprintf(stderr, "sni_watcher: could not own %s\n", kName);
  g_main_loop_quit(g_loop);
}

void on_bus(GDBusConnection* bus, const gchar*, gpointer) {
  g_bus = bus;
  // There is no set_property handler, which matches the read-only properties.
  static const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  // The object is registered on bus acquisition, which comes before the name is acquired, so calls
  // made after "ready" find it.
  g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(node);
}

}  // namespace

int main() {
  g_loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, kName, G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_acquired, on_lost,
                 nullptr, nullptr);
  g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean {
    g_main_loop_quit(g_loop);
    return G_SOURCE_REMOVE;
  }, nullptr);
  // Can be sent again and again: each time the signal is emitted once more, and g_host stays
  // false.
  g_unix_signal_add(SIGUSR1, +[](gpointer) -> gboolean {
    g_host = false;
    if (g_bus)
      g_dbus_connection_emit_signal(g_bus, nullptr, kPath, kName, "StatusNotifierHostUnregistered", nullptr,
                                    nullptr);
    return G_SOURCE_CONTINUE;
  }, nullptr);
  g_main_loop_run(g_loop);
  return 0;
}
