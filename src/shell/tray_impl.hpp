#pragma once
// Inside the shell: the GTK side of the tray (tray.cpp). The App implementation creates one
// TrayIcon per `App::add_tray_icon` and destroys it on `App::remove_tray_icon` or at exit.
#include <memory>
#include <string>

#include "shell/shell.hpp"

namespace twk::shell {

// One icon in the panel's status area with its menu (an AppIndicator; where no StatusNotifier
// host runs, the library falls back to an XEmbed status icon). Main thread only. Destroying it
// takes the icon off the panel and removes the image file it was shown from.
//
// Clicks: a left or right click opens the menu; a middle click chooses the menu's first item.
// The panel protocols report no raw mouse events, so the spec's `on_icon` is never called.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  virtual Status set_visible(bool visible) = 0;
};

// Builds the menu and the icon and shows it. `app` must outlive the icon: the menu and icon
// callbacks of `spec` receive it, on the main thread. Succeeds without a tray host too (the icon
// then shows once a host appears); fails when the image cannot be stored for the panel or the
// spec is unusable (empty id, empty image).
Result<std::unique_ptr<TrayIcon>> create_tray_icon(App& app, TrayIconSpec spec);

}  // namespace twk::shell
