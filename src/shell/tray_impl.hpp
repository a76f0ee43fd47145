#pragma once
// Inside the shell: the GTK side of the tray (tray.cpp). The App implementation creates one
// TrayIcon per `App::add_tray_icon` and destroys it on `App::remove_tray_icon` or at exit.
#include <memory>
#include <string>

#include "shell/shell.hpp"

namespace twk::shell {

// One icon in the panel's status area with its menu (an AppIndicator; where no StatusNotifier
// watcher takes its item, an XEmbed status icon of our own). Main thread only. Destroying it
// takes the icon off the panel and removes the image file it was shown from.
//
// Clicks: a left or right click opens the menu; a middle click chooses the menu's first item.
// The panel protocols report no raw mouse events, so the setup's `on_icon` is never called.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  virtual Status set_visible(bool visible) = 0;
};

// Builds the menu and the icon and shows it. `app` must outlive the icon: the menu and icon
// callbacks of `setup` receive it, on the main thread. Succeeds without a tray host too (the icon
// then shows once a host appears); fails when the image cannot be stored for the panel or the
// setup is unusable (empty id, empty image). From then on the icon is followed by tray_hosts.cpp.
Result<std::unique_ptr<TrayIcon>> create_tray_icon(App& app, TrayIconSetup setup);

// Whether an icon is shown at all, and when that changes: tray_hosts.hpp.

// Keeps GTK's X connection alive through the errors that a panel ending without handing back
// its icons leaves behind: errors about the windows of an embedded (XEmbed) icon, which went
// with the panel's, are dropped; every other error goes to GDK's handler as before. Once, on the
// main thread, after GTK has opened the display (x_error_filter.cpp).
void install_x_error_filter();

// Removes this process's folder of icon images. Runs at the end of the event loop and at exit();
// folders of processes that are gone are swept when the next process makes its own.
void remove_tray_files();

}  // namespace twk::shell
