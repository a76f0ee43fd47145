// Placeholder tray facility: accepts the icon and shows nothing.
#include "shell/tray_facility.hpp"

namespace twk::shell {

namespace {
class NoTrayIcon : public TrayIcon {
 public:
  void set_visible(bool) override {}
};
}  // namespace

Result<std::unique_ptr<TrayIcon>> create_tray_icon(App&, TrayIconSpec) {
  return std::unique_ptr<TrayIcon>(std::make_unique<NoTrayIcon>());
}

}  // namespace twk::shell
