// A tray icon with the application's menu and nothing else, for looking at it on a panel:
//   tray_preview [LANG]   (LANG: zh-CN, en-US or ja-JP; default en-US)
// Prints "menu ID" for every menu item chosen and "icon KIND BUTTON STATE" for every icon event,
// one line each, and ends after the "quit" item.
#include <gtk/gtk.h>

#include <cstdio>
#include <memory>
#include <string>

#include "shell/tray_impl.hpp"

namespace twk::embedded {
// PNG bytes linked in from elsewhere. main decodes them before building the icon and stops if
// decoding fails.
extern const unsigned char tray_icon_png[];
extern const std::size_t tray_icon_png_size;
}  // namespace twk::embedded

namespace {

using namespace twk;

// A minimal App that holds at most one tray icon. A second add_tray_icon replaces and destroys the
// first.
class PreviewApp : public shell::App {
 public:
  void emit(std::string_view, std::string_view) override {}
  Executor runtime() override { return pool_.get_executor(); }
  // The function is moved into a heap copy that runs once from an idle source. The destroy notify
  // frees the copy when the source is removed.
  void run_on_main_thread(std::function<void()> fn) override {
    g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer p) {
      auto* f = static_cast<std::function<void()>*>(p);
      (*f)();
      return G_SOURCE_REMOVE;
    }, new std::function<void()>(std::move(fn)), [](gpointer p) {
      delete static_cast<std::function<void()>*>(p);
    });
  }
  std::shared_ptr<shell::Window> get_window(std::string_view) override { return nullptr; }
  Status clipboard_write_text(std::string_view) override { return {}; }
  // If creation fails, tray_ keeps whatever icon it held before.
  Status add_tray_icon(shell::TrayIconSetup setup) override {
    auto icon = shell::create_tray_icon(*this, std::move(setup));
    if (!icon) return fail(icon.error());
    tray_ = std::move(*icon);
    return {};
  }
  // Removes the icon only when the id matches the one held, otherwise returns false.
  bool remove_tray_icon(std::string_view id) override {
    if (!tray_ || tray_->id() != id) return false;
    tray_.reset();
    return true;
  }
  // Reports only that an icon object exists, not whether a panel actually shows it.
  bool tray_icon_shown() override { return tray_ != nullptr; }
  // The code is stored so that main can return it once gtk_main ends.
  void exit(int code) override {
    exit_code_ = code;
    gtk_main_quit();
  }
  int exit_code_ = 0;

 private:
  asio::thread_pool pool_{1};
  std::unique_ptr<shell::TrayIcon> tray_;
};

// Each row of kTexts is one language, and its columns follow kIds in the same order, so the two
// arrays must be changed together.
const char* const kIds[] = {"show", "start_client", "stop_client", "start_server",
                            "stop_server", "flush_dns", "clean_hosts", "quit"};
const char* const kTexts[][8] = {
    {"Show Window", "Start Client", "Stop Client", "Start Server", "Stop Server", "Flush DNS",
     "Clean Hosts", "Quit"},
    {"显示主窗口", "启动客户端", "停止客户端", "启动服务端", "停止服务端", "刷新 DNS",
     "清空 Hosts", "退出"},
    {"ウィンドウを表示", "クライアント起動", "クライアント停止", "サーバー起動", "サーバー停止",
     "DNS をフラッシュ", "Hosts をクリア", "終了"},
};

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const std::string lang = argc > 1 ? argv[1] : "en-US";
  // Any other value falls back to English: "de-DE" gives column 0.
  const int column = lang == "zh-CN" ? 1 : lang == "ja-JP" ? 2 : 0;

  auto app = std::make_shared<PreviewApp>();
  auto image = shell::decode_png({reinterpret_cast<const char*>(embedded::tray_icon_png),
                                  embedded::tray_icon_png_size});
  if (!image) {
    std::fprintf(stderr, "tray_preview: %s\n", image.error().c_str());
    return 1;
  }
  shell::TrayIconSetup setup;
  setup.id = "main-tray";
  setup.icon = std::move(*image);
  setup.tooltip = "Tarnwick";
  for (int i = 0; i < 8; ++i) {
    // A separator goes before items 1, 3, 5 and 7. That gives the groups show | start/stop client
    // | start/stop server | flush DNS/clean hosts | quit, which is 12 menu entries in all.
    if (i == 1 || i == 3 || i == 5 || i == 7) setup.menu.emplace_back(shell::MenuSeparator{});
    setup.menu.emplace_back(shell::MenuItem{kIds[i], kTexts[column][i]});
  }
  // On "quit" the icon is removed before the loop is told to stop, so it is destroyed while GTK is
  // still running.
  setup.on_menu = [](shell::App& a, const std::string& id) {
    std::printf("menu %s\n", id.c_str());
    std::fflush(stdout);
    if (id == "quit") {
      a.remove_tray_icon("main-tray");
      a.exit(0);
    }
  };
  // tray_impl.hpp states that the panel protocols never report clicks to on_icon, so this is
  // expected to print nothing.
  setup.on_icon = [](shell::App&, const shell::TrayIconEvent& e) {
    std::printf("icon %d %d %d\n", static_cast<int>(e.kind), static_cast<int>(e.button),
                static_cast<int>(e.state));
    std::fflush(stdout);
  };
  if (Status st = app->add_tray_icon(std::move(setup)); !st) {
    std::fprintf(stderr, "tray_preview: %s\n", st.error().c_str());
    return 1;
  }
  // create_tray_icon also succeeds without a tray host, so "ready" means the icon was created, not
  // that it is shown.
  std::printf("ready\n");
  std::fflush(stdout);
  gtk_main();
  return app->exit_code_;
}
