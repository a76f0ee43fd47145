// The X errors that a vanished panel leaves behind on GTK's connection.
//
// The window of the XEmbed tray icon (a GtkPlug) lives inside the panel's window. A panel that
// ends without handing it back (a crash, SIGKILL) takes it along: the server destroys it at once,
// but GDK learns of it only when it comes to the DestroyNotify in its queue. Requests on the
// icon's windows made meanwhile fail with BadWindow or BadDrawable, and they need not come from
// the icon: GDK unmaps any popup (the icon's tooltip, hidden as the pointer leaves the vanished
// icon; a menu) by first resetting the background of every mapped top-level of the process, the
// icon's included. The errors come back later, at any time, and GDK's handler ends the process
// on each one that none of its error traps covers, also when it arrives while a trap pushed for
// other requests is in place.
//
// So those errors, and only those, are dropped: BadWindow and BadDrawable about a window of an
// embedded icon, that is the plug's window or one inside it (the only windows GDK makes inside
// another client's window, which go with that client), while GDK knows the window, and after
// GDK has been told that it is gone. Every other error goes on as before.
//
// The check sits in Xlib's conversion of the errors of GTK's connection, which comes before any
// error handler: GDK puts its own handler in place of whatever is installed while one of its
// error traps is pushed, so a handler of ours would be passed over then.
#include "shell/tray_impl.hpp"

#include <gdk/gdk.h>

#include <algorithm>
#include <vector>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
// XESetWireToError.
#include <X11/Xlibint.h>
#undef min
#undef max
#endif

namespace twk::shell {

#ifdef GDK_WINDOWING_X11
namespace {

using WireToError = Bool (*)(Display*, XErrorEvent*, xError*);

GdkDisplay* g_display = nullptr;
WireToError g_next_bad_window = nullptr;
WireToError g_next_bad_drawable = nullptr;

// Windows of embedded icons that GDK has been told are destroyed, and has forgotten since.
std::vector<XID>& gone_icon_windows() {
  static std::vector<XID> windows;
  return windows;
}

// Whether a window GDK knows lies inside an embedded icon (its top-level is a plug).
bool inside_plug(GdkWindow* window) {
  if (gdk_window_is_destroyed(window) || gdk_window_get_window_type(window) == GDK_WINDOW_FOREIGN)
    return false;
  gpointer widget = nullptr;
  gdk_window_get_user_data(gdk_window_get_toplevel(window), &widget);
  return widget && GTK_IS_PLUG(widget);
}

bool icon_window(XID id) {
  const std::vector<XID>& gone = gone_icon_windows();
  if (std::find(gone.begin(), gone.end(), id) != gone.end()) return true;
  GdkWindow* window = gdk_x11_window_lookup_for_display(g_display, id);
  return window && inside_plug(window);
}

// Runs before GDK reads the event, while GDK still knows the window.
GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer) {
  const auto* ev = static_cast<const XEvent*>(xevent);
  if (ev->type != DestroyNotify) return GDK_FILTER_CONTINUE;
  const XID id = ev->xdestroywindow.window;
  GdkWindow* window = gdk_x11_window_lookup_for_display(g_display, id);
  std::vector<XID>& gone = gone_icon_windows();
  if (window && inside_plug(window) && std::find(gone.begin(), gone.end(), id) == gone.end())
    gone.push_back(id);
  return GDK_FILTER_CONTINUE;
}

// Xlib calls this for every BadWindow and BadDrawable of GTK's connection, on the thread that
// reads it (GTK's main thread), before any error handler. False drops the error. It sends no
// request.
Bool on_wire_error(Display* xdisplay, XErrorEvent* error, xError* wire) {
  if (icon_window(error->resourceid)) return False;
  WireToError next = error->error_code == BadWindow ? g_next_bad_window : g_next_bad_drawable;
  return next ? next(xdisplay, error, wire) : True;
}

}  // namespace
#endif

void install_x_error_filter() {
#ifdef GDK_WINDOWING_X11
  static bool done = false;
  if (done) return;
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  done = true;
  g_display = display;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  g_next_bad_window = XESetWireToError(xdisplay, BadWindow, on_wire_error);
  g_next_bad_drawable = XESetWireToError(xdisplay, BadDrawable, on_wire_error);
  gdk_window_add_filter(nullptr, on_x_event, nullptr);
#endif
}

}  // namespace twk::shell
