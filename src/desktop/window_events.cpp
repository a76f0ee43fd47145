#include "desktop/window_events.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "services/config.hpp"

namespace twk::desktop {

namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

void handle_window_event(shell::App& app, const std::shared_ptr<shell::Window>& window,
                         shell::WindowEvent& event) {
  switch (event.kind) {
    case shell::WindowEvent::Kind::resized:
      emit_fullscreen_changes(app, window);
      break;
    case shell::WindowEvent::Kind::close_requested:
      if (!load_app_config().close_to_tray) break;  // the window closes, and the app with it
      event.prevent_close = true;
      // A hidden window with no tray icon to bring it back would be lost for good: where the
      // icon is not shown it goes to the taskbar instead, with no word of the tray.
      if (!app.tray_icon_shown()) {
        (void)window->minimize();
        break;
      }
      app.emit("window-closed-to-tray", "null");
      hide_window_later(app, window);
      break;
    case shell::WindowEvent::Kind::other:
      break;
  }
}

void emit_fullscreen_changes(shell::App& app, std::shared_ptr<shell::Window> window) {
  asio::co_spawn(
      app.runtime(),
      [app = app.handle(), window = std::move(window)]() -> asio::awaitable<void> {
        for (auto wait : kFullscreenChecks) {
          if (wait.count() != 0) co_await sleep_for(wait);
          auto fullscreen = window->is_fullscreen();
          if (fullscreen) app->emit("window-fullscreen-changed", *fullscreen ? "true" : "false");
        }
      },
      asio::detached);
}

void hide_window_later(shell::App& app, std::shared_ptr<shell::Window> window) {
  asio::co_spawn(
      app.runtime(),
      [window = std::move(window)]() -> asio::awaitable<void> {
        co_await sleep_for(kHideDelay);
        (void)window->hide();
      },
      asio::detached);
}

}  // namespace twk::desktop
