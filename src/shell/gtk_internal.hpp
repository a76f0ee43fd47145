#pragma once
// Between the GTK application (gtk_app.cpp) and the shell's own commands (shell_commands.cpp).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/application.hpp"

namespace twk::shell::gtk_internal {

// All on the main thread; the window may be closed already (null widgets).
GtkWindow* window_of(Window& w);
WebKitWebView* web_view_of(Window& w);
const Context& context_of(App& app);
bool is_maximized(Window& w);
bool is_minimized(Window& w);
bool is_fullscreen(Window& w);
bool is_focused(Window& w);
void close(Window& w);
// Hides the window, or minimises it where no tray icon could bring it back.
void hide(Window& w);
void start_dragging(Window& w);
bool start_resize_dragging(Window& w, std::string_view direction);
long listen(Window& w, std::string event, long handler);
void unlisten(Window& w, const std::string& event, long handler);
void emit_to(Window& w, std::string_view event, const std::string& payload_json);
std::vector<std::string> window_labels(App& app);

// Web, mail and telephone addresses: the only ones handed to the system's handlers.
bool openable(std::string_view url);
// Hands `url` to the system's default handler; `done` gets the failure text, if any.
void open_with_default_handler(const std::string& url, std::function<void(std::optional<std::string>)> done);

}  // namespace twk::shell::gtk_internal
