/*
 * Builds the tray icon and its menu, and carries out what each menu item asks for.
 * handle_tray_menu_event maps an item id to an action. Show and the stop items run at once on the
 * main thread, while start, flush DNS and clean hosts are spawned as coroutines on the
 * application's runtime. A start first fires the sender stored in the role's locked state, then
 * stores its own sender before its loop runs, so a later stop or start can end it. The menu
 * language is chosen once, during setup.
 */
#include "desktop/tray.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "desktop/app_state.hpp"
#include "desktop/window_chrome.hpp"
#include "platform/platform.hpp"
#include "services/client_loop.hpp"
#include "services/client_refresh.hpp"
#include "services/config.hpp"
#include "services/hosts_file.hpp"
#include "services/log_event.hpp"
#include "services/role_state.hpp"
#include "services/runtime.hpp"
#include "services/server_task.hpp"

namespace twk {
namespace embedded {
// The tray icon's PNG bytes and their count, defined outside this file; setup_app hands them over
// as the tray image.
extern const unsigned char tray_icon_png[];
extern const std::size_t tray_icon_png_size;
}  // namespace embedded

namespace desktop {

namespace {

// One row per menu item: its id and a text for each of the three supported languages; tray_text
// picks the column.
struct TrayTexts {
  std::string_view id, zh, en, ja;
};
// The menu's items in their order, with their texts.
constexpr std::array<TrayTexts, 8> kTrayTexts{{
    {"show", "显示主窗口", "Show Window", "ウィンドウを表示"},
    {"start_client", "启动客户端", "Start Client", "クライアント起動"},
    {"stop_client", "停止客户端", "Stop Client", "クライアント停止"},
    {"start_server", "启动服务端", "Start Server", "サーバー起動"},
    {"stop_server", "停止服务端", "Stop Server", "サーバー停止"},
    {"flush_dns", "刷新 DNS", "Flush DNS", "DNS をフラッシュ"},
    {"clean_hosts", "清空 Hosts", "Clean Hosts", "Hosts をクリア"},
    {"quit", "退出", "Quit", "終了"},
}};

// std::_Exit runs no atexit handlers or static destructors, so stderr is flushed by hand first to
// keep the message.
[[noreturn]] void fatal(const char* what, const std::string& detail) {
  std::fprintf(stderr, "tarnwick: fatal error: %s: %s\n", what, detail.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// A stop item: takes the state's sender and fires it. A poisoned state is left as it is, as the
// start items and quit do: nothing is stopped and nothing else changes.
template <class StateLock>
void stop_role(shell::App& app) {
  auto state = app.state<StateLock>().lock();
  if (state.poisoned()) return;
  fire_stored_sender(state->stop_sender);
}

// Step one of a start: fire what an earlier start stored, unless the state is poisoned.
template <class StateLock>
void stop_previous(shell::App& app) {
  auto state = app.state<StateLock>().lock();
  if (!state.poisoned()) fire_stored_sender(state->stop_sender);
}

// Last step of a start before its task runs: store the new sender. A sender that another start
// stored meanwhile is dropped, which stops its task too. With a poisoned state the sender stays
// with the caller and the task it stops ends with the process.
template <class StateLock>
void store_sender(shell::App& app, std::optional<StopSender>& sender) {
  // The displaced sender is moved out here and destroyed only when the function returns, after the
  // lock's scope has closed, so the old task is stopped outside the lock.
  std::optional<StopSender> replaced;
  {
    auto state = app.state<StateLock>().lock();
    if (state.poisoned()) return;
    replaced = std::exchange(state->stop_sender, std::move(sender));
  }
  // Reached only when the store happened. On a poisoned state the early return leaves the caller's
  // optional holding the sender, so the new task is not stopped by this call.
  sender.reset();
}

// Detached: nothing waits for the task, and its completion, an escaping exception included, is
// discarded.
void spawn(shell::App& app, asio::awaitable<void> task) {
  asio::co_spawn(app.runtime(), std::move(task), asio::detached);
}

}  // namespace

// Tags shorter than two characters fall back to "en-US". The prefix test is case-sensitive, so
// "zh-TW" gives "zh-CN" while "ZH" gives "en-US".
std::string_view tray_language_for(std::string_view tag) {
  if (tag.size() < 2) return "en-US";
  if (tag.starts_with("zh")) return "zh-CN";
  if (tag.starts_with("ja")) return "ja-JP";
  return "en-US";
}

std::string system_ui_language() {
  const std::vector<std::string> tags = platform::preferred_ui_languages();
  // An empty list passes an empty view, which the size check turns into "en-US".
  return std::string(tray_language_for(tags.empty() ? std::string_view() : tags.front()));
}

// A linear scan over the eight rows: an unknown id, or a known id with a language other than the
// three, both end in "Unknown".
std::string_view tray_text(std::string_view id, std::string_view lang) {
  for (const TrayTexts& t : kTrayTexts) {
    if (t.id != id) continue;
    if (lang == "zh-CN") return t.zh;
    if (lang == "en-US") return t.en;
    if (lang == "ja-JP") return t.ja;
    break;
  }
  return "Unknown";
}

std::vector<shell::MenuEntry> tray_menu(std::string_view lang) {
  auto item = [&](std::string_view id) -> shell::MenuEntry {
    return shell::MenuItem{std::string(id), std::string(tray_text(id, lang))};
  };
  // The separators split the menu into five groups: the window, the client, the server, the DNS
  // and hosts actions, and quit.
  return {item("show"),         shell::MenuSeparator{}, item("start_client"),
          item("stop_client"),  shell::MenuSeparator{}, item("start_server"),
          item("stop_server"),  shell::MenuSeparator{}, item("flush_dns"),
          item("clean_hosts"),  shell::MenuSeparator{}, item("quit")};
}

Status setup_app(shell::App& app) {
  return setup_app_with_icon(app, {reinterpret_cast<const char*>(embedded::tray_icon_png),
                                   embedded::tray_icon_png_size});
}

Status setup_app_with_icon(shell::App& app, std::string_view tray_png) {
  // The chrome is set up before the tray. The language is read only here, so the menu texts stay
  // as they are if the system language changes later.
  init_window_chrome(app);
  const std::string lang = system_ui_language();

  shell::TrayIconSetup setup;
  setup.id = kMainTrayId;
  setup.menu = tray_menu(lang);
  auto icon = shell::decode_png(tray_png);
  // A bad image ends the process, so the only failure this function can return is the one from
  // add_tray_icon.
  if (!icon) fatal("Failed to load tray icon", icon.error());
  setup.icon = std::move(icon).value();
  setup.tooltip = kTrayTooltip;
  setup.on_menu = handle_tray_menu_event;
  setup.on_icon = handle_tray_icon_event;
  return app.add_tray_icon(std::move(setup));
}

// Ids that match none of the cases are ignored.
void handle_tray_menu_event(shell::App& app, const std::string& id) {
  if (id == "show") {
    show_main_window(app);
  } else if (id == "start_client") {
    spawn(app, tray_start_client(app.handle()));
  } else if (id == "stop_client") {
    stop_role<ClientStateLock>(app);
  } else if (id == "start_server") {
    spawn(app, tray_start_server(app.handle()));
  } else if (id == "stop_server") {
    stop_role<ServerStateLock>(app);
  } else if (id == "flush_dns") {
    spawn(app, tray_flush_dns());
  } else if (id == "clean_hosts") {
    spawn(app, tray_clean_hosts());
  } else if (id == "quit") {
    quit_app(app);
  }
}

void handle_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event) {
  using E = shell::TrayIconEvent;
  // Only the release of a left-button click counts; every other icon event is ignored.
  if (event.kind == E::Kind::click && event.button == E::Button::left &&
      event.state == E::State::released)
    show_main_window(app);
}

void show_main_window(shell::App& app) {
  std::shared_ptr<shell::Window> window = app.get_window("main");
  // Without a window named "main" nothing happens.
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

asio::awaitable<void> tray_start_client(std::shared_ptr<shell::App> app) {
  const AppConfig config = load_app_config();
  const std::string url = hosts_source_url(config.client.select_origin, config.client.custom_url,
                                           config.client.method);
  // The previous client is stopped before the download. A failed fetch therefore leaves no client
  // running, and no sender is stored for it.
  stop_previous<ClientStateLock>(*app);

  const Status fetched = co_await fetch_and_update_hosts(url);
  if (!fetched) {
    emit_log(*app, kClientLogEvent,
             LogEvent::make("client.fetchFail", nlohmann::ordered_json{{"error", fetched.error()}},
                            "error"));
    co_return;
  }
  emit_log(*app, kClientLogEvent, LogEvent::make("client.fetchSuccess", std::nullopt, "success"));

  // The stop channel is bound to the executor this coroutine runs on.
  auto [sender, receiver] = make_stop_channel(co_await asio::this_coro::executor);
  // kept lives in the coroutine frame for as long as run_client_loop runs. If the state was
  // poisoned, the sender stays here and the loop is not stopped by dropping it.
  std::optional<StopSender> kept(std::move(sender));
  store_sender<ClientStateLock>(*app, kept);
  co_await run_client_loop(app, url, corrected_interval(config.client.interval),
                           std::move(receiver));
}

asio::awaitable<void> tray_start_server(std::shared_ptr<shell::App> app) {
  const AppConfig config = load_app_config();
  // Unlike the client, there is no fetch step: the previous server is stopped, the new sender is
  // stored, and the server starts.
  stop_previous<ServerStateLock>(*app);

  auto [sender, receiver] = make_stop_channel(co_await asio::this_coro::executor);
  std::optional<StopSender> kept(std::move(sender));
  store_sender<ServerStateLock>(*app, kept);
  co_await run_server(app, config.server.port, corrected_interval(config.server.interval),
                      std::move(receiver));
}

asio::awaitable<void> tray_flush_dns() {
  (void)flush_dns_cache();
  co_return;
}

asio::awaitable<void> tray_clean_hosts() {
  (void)remove_managed_block();
  co_return;
}

}  // namespace desktop
}  // namespace twk
