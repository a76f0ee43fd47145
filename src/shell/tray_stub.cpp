// Stand-in for the tray facility until the AppIndicator one (tray.cpp) is built in: accepts the
// icon and shows nothing. Delete this file when tray.cpp arrives.
#include "shell/tray_impl.hpp"

namespace twk::shell {

namespace {
class NoTrayIcon : public TrayIcon {
 public:
  explicit NoTrayIcon(std::string id) : id_(std::move(id)) {}
  const std::string& id() const override { return id_; }
  Status set_visible(bool) override { return {}; }

 private:
  std::string id_;
};
}  // namespace

Result<std::unique_ptr<TrayIcon>> create_tray_icon(App&, TrayIconSpec spec) {
  return std::unique_ptr<TrayIcon>(std::make_unique<NoTrayIcon>(spec.id));
}

}  // namespace twk::shell
