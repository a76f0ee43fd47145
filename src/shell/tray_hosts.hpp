#pragma once
// Inside the shell: whether the application's tray icon is shown, and who hears when that changes
// (tray_hosts.cpp). The icons (tray.cpp) tell it what they know of themselves; it follows the
// session's StatusNotifier watcher. Main thread only.
#include <functional>

namespace twk::shell {

// What the watching needs of one tray icon.
class WatchedIcon {
 public:
  // Whether the icon is meant to be seen (not set invisible).
  virtual bool visible() const = 0;
  // Whether its XEmbed icon, the indicator library's stand-in where no StatusNotifier watcher
  // runs, is docked in a system tray.
  virtual bool embedded() const = 0;
  // Asks the indicator library to register the icon's item with the StatusNotifier watcher again.
  virtual void register_item() = 0;

 protected:
  ~WatchedIcon() = default;
};

// An icon from its creation to its end. The first one starts the watching of the session bus.
void watch_icon(WatchedIcon& icon);
void unwatch_icon(WatchedIcon& icon);

// An icon became visible or invisible, or its XEmbed icon docked or left the tray.
void icon_state_changed();
// The library's registration of an icon's item with the watcher changed: the watcher is asked
// which items it has.
void item_registration_changed();

// Whether the application's own icon is shown now: one of its visible icons registered with the
// session's StatusNotifier watcher while a host (a panel drawing such items) is registered there
// too, or docked as an XEmbed icon in a system tray. A watcher or a system tray alone is not
// enough: a watcher may have refused the item, a tray may never dock it.
bool tray_icon_shown();

// Calls `listener` with the new answer of `tray_icon_shown` whenever it changes: an icon's item
// registered or dropped, a host registering or leaving (also with a watcher that announces
// nothing when its host goes), the watcher coming or going, the XEmbed icon docking or losing its
// tray (a panel killed outright included). An empty listener stops the calls.
void follow_tray_icon_shown(std::function<void(bool shown)> listener);

}  // namespace twk::shell
