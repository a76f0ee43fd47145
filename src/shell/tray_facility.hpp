#pragma once
// The system tray facility behind App::add_tray_icon / App::remove_tray_icon (inside src/shell
// only). One implementation file provides create_tray_icon.
#include <memory>

#include "shell/shell.hpp"

namespace twk::shell {

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Shows or hides the icon in the notification area (main thread).
  virtual void set_visible(bool visible) = 0;
};

// Builds and shows the icon for `spec` (main thread). `app` outlives the icon.
Result<std::unique_ptr<TrayIcon>> create_tray_icon(App& app, TrayIconSpec spec);

}  // namespace twk::shell
