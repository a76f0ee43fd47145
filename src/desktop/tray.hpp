#pragma once
// The setup hook and the tray: the icon "main-tray" and its three-language menu that shows the
// window, starts and stops both roles, flushes DNS, cleans the hosts file and quits.
#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "services/result.hpp"
#include "shell/shell.hpp"

namespace twk::desktop {

inline constexpr std::string_view kTrayTooltip = "Tarnwick";

// The setup hook: the window chrome, then the tray icon with its menu. Main thread, once. A tray
// image that does not decode ends the process (fatal "Failed to load tray icon", exit code 101).
Status setup_app(shell::App& app);
// The same with the tray image given, for tests.
Status setup_app_with_icon(shell::App& app, std::string_view tray_png);

// The tray's language, chosen from the system's first preferred UI language: "zh-CN" for a tag
// beginning with "zh", "ja-JP" for one beginning with "ja", otherwise "en-US".
std::string system_ui_language();
std::string_view tray_language_for(std::string_view tag);

// The text of a menu item in "zh-CN", "en-US" or "ja-JP"; "Unknown" for anything else.
std::string_view tray_text(std::string_view id, std::string_view lang);
// The menu in its order, four separators included.
std::vector<shell::MenuEntry> tray_menu(std::string_view lang);

// Main thread: a click on a menu item, and a mouse event on the icon.
void handle_tray_menu_event(shell::App& app, const std::string& id);
void handle_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event);
// Unminimizes, shows and focuses the window "main"; failures are ignored.
void show_main_window(shell::App& app);

// The tasks the menu spawns on the worker runtime.
asio::awaitable<void> tray_start_client(std::shared_ptr<shell::App> app);
asio::awaitable<void> tray_start_server(std::shared_ptr<shell::App> app);
asio::awaitable<void> tray_flush_dns();
asio::awaitable<void> tray_clean_hosts();

}  // namespace twk::desktop
