// The application over GTK3 and WebKitGTK 4.1: the event loop, the application handle (windows,
// events to the pages, clipboard, tray icons, exit) and building the application. The windows,
// the IPC bridge, the asset scheme and automation have files of their own (gtk_app.hpp).
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "shell/gtk_app.hpp"
#include "shell/gtk_internal.hpp"

namespace twk::shell {
// The shell's own command groups, in shell_commands.cpp.
bool handle_shell_command(App& app, std::string_view group, std::string_view name, Invoke& call);
}  // namespace twk::shell

namespace twk::shell::gtk_internal {

// on_main_thread compares against this id. Builder::build stores it before any window or worker
// thread exists.
std::thread::id g_main_thread;

// Queues fn on the default GLib main context at default priority, and can be called from any
// thread. The heap copy runs once (G_SOURCE_REMOVE). The destroy notify then deletes it, and also
// frees it if the source is removed without running.
void post_to_main(std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// ---- Application

std::shared_ptr<GtkWindowImpl> GtkApp::window_impl(std::string_view label) {
  // Main thread only, like every other use of windows_; get_window wraps this lookup for other
  // threads.
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<Window> GtkApp::get_window(std::string_view label) {
  // Capturing the string_view suffices because on_main waits for the lambda to finish before
  // returning.
  return on_main([this, label]() -> std::shared_ptr<Window> { return window_impl(label); });
}

void GtkApp::create_windows() {
  for (const WindowConfig& config : context_.windows) {
    auto w = std::make_shared<GtkWindowImpl>(*this, config);
    // emplace leaves an existing entry in place, so with a repeated label the first window stays
    // in the map while the second is still created.
    windows_.emplace(config.label, w);
    w->create();
  }
}

void GtkApp::window_destroyed(const std::string& label) {
  windows_.erase(label);
  // Closing the last open window ends the application with code 0.
  if (windows_.empty()) exit(0);
}

void GtkApp::tray_icon_shown_changed(bool shown) {
  // Copies: a window may go while it is told.
  std::vector<std::shared_ptr<GtkWindowImpl>> windows;
  for (auto& [label, w] : windows_) windows.push_back(w);
  for (auto& w : windows) w->tray_icon_shown_changed(shown);
}

void GtkApp::emit(std::string_view event, std::string_view json) {
  // Only well-formed JSON reaches the pages' script.
  if (!Json::accept(json)) return;
  // The event and payload are copied into the closure because the caller's views may be gone by
  // the time a posted delivery runs. From a worker thread, emit returns before any page has the
  // event.
  auto deliver = [this, event = std::string(event), json = std::string(json)] {
    for (auto& [label, w] : windows_) w->deliver_event(event, json);
  };
  if (on_main_thread()) deliver();
  else post_to_main(std::move(deliver));
}

Status GtkApp::clipboard_write_text(std::string_view text) {
  // Runs on the main thread and waits for the outcome. clipboard_used_ makes run_loop store the
  // clipboard when the loop ends.
  return on_main([this, text]() -> Status {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return fail("the clipboard is not available");
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Hands the text to a clipboard manager, if there is one, when the process ends.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    clipboard_used_ = true;
    return {};
  });
}

Status GtkApp::add_tray_icon(TrayIconSetup setup) {
  // Taking setup by reference is enough because on_main waits. The id is copied first because
  // setup is moved into create_tray_icon. An icon already stored under that id is replaced, and so
  // destroyed, by the assignment.
  return on_main([this, &setup]() -> Status {
    std::string id = setup.id;
    auto icon = create_tray_icon(*this, std::move(setup));
    if (!icon) return fail(icon.error());
    trays_[id] = std::move(icon).value();
    return {};
  });
}

bool GtkApp::remove_tray_icon(std::string_view id) {
  return on_main([this, id]() -> bool {
    auto it = trays_.find(id);
    if (it == trays_.end()) return false;
    (void)it->second->set_visible(false);
    trays_.erase(it);
    return true;
  });
}

// Callable from any thread: the flags are atomic and only quitting the loop is posted to the main
// thread. When exit comes before run_loop reaches the loop, exit_requested_ keeps the loop from
// running at all.
void GtkApp::exit(int code) {
  exit_code_ = code;
  exit_requested_ = true;
  post_to_main([this] {
    if (loop_) g_main_loop_quit(loop_);
  });
}

int GtkApp::run_loop() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  // Ctrl-C in a terminal, the session's SIGTERM and a closed terminal's SIGHUP end the
  // application like the last window.
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    g_unix_signal_add(
        sig,
        [](gpointer self) -> gboolean {
          // The source stays installed, so a repeated signal just calls exit again.
          static_cast<GtkApp*>(self)->exit(0);
          return G_SOURCE_CONTINUE;
        },
        this);
  // Posted so that the tray watch, the windows and the setup hook run from inside the loop once it
  // starts. A failing setup hook prints its error and asks for exit code 101.
  post_to_main([this] {
    follow_tray_icon_shown([this](bool shown) { tray_icon_shown_changed(shown); });
    create_windows();
    if (setup_hook) {
      Status st = setup_hook(*this);
      if (!st) {
        std::fprintf(stderr, "tarnwick: Failed to setup app: %s\n", st.error().c_str());
        std::fflush(stderr);
        exit(101);
      }
    }
  });
  // An exit requested before this point leaves the loop unrun, while the clean-up below still
  // runs.
  if (!exit_requested_) g_main_loop_run(loop_);
  // Only done when this process wrote the clipboard, so the text can stay available after it ends.
  if (clipboard_used_) gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  // Every way out of the loop (quit, a signal, the last window, a failed setup) leaves nothing
  // behind: the icons go from the panel and their image files from the disk.
  follow_tray_icon_shown(nullptr);
  trays_.clear();
  remove_tray_files();
  g_main_loop_unref(loop_);
  loop_ = nullptr;
  return exit_code_;
}

// ---- IPC dispatch

void GtkApp::dispatch(const std::shared_ptr<GtkWindowImpl>& window, const std::string& message) {
  // Parsing without exceptions gives a discarded value for invalid text, which is not an object,
  // so malformed messages are dropped silently. A message without this process's token is dropped
  // before anything else is looked at.
  Json msg = Json::parse(message, nullptr, false);
  if (!msg.is_object() || !msg.contains("token") || msg["token"] != token_) return;
  // Calls from pages of any other origin are dropped unanswered.
  if (!window->page_is_app()) return;
  // A call without an integer id, or without a string command, cannot be answered and is dropped.
  if (!msg.contains("id") || !msg["id"].is_number_integer() || !msg.contains("cmd") || !msg["cmd"].is_string())
    return;
  Invoke call;
  call.command = msg["cmd"].get<std::string>();
  if (msg.contains("args") && !msg["args"].is_null()) call.args = std::move(msg["args"]);
  call.window = window;
  // The responder keeps the window weakly, together with the call id and the page generation at
  // the time of the call. If no handler answers, its destructor rejects the call with "gave no
  // answer".
  auto responder = std::make_shared<IpcResponder>(window, msg["id"].get<long>(), window->generation(), call.command);
  call.responder = responder;

  try {
    if (call.command.starts_with("plugin:")) {
      if (!dispatch_plugin(window, call)) return;
    } else if (!invoke_handler || !invoke_handler(*this, std::move(call))) {
      // `call` was moved into invoke_handler, so the command name is read again from msg.
      responder->reject("Command " + msg["cmd"].get<std::string>() + " not found");
    }
  } catch (const std::exception& e) {
    // An exception from any handler becomes a rejection carrying its message.
    responder->reject(e.what());
  }
}

// Splits "plugin:<group>|<name>", where 7 is the length of "plugin:". For example,
// "plugin:fs|read" gives group "fs" and name "read", and a command without '|' gives two empty
// strings. Every path answers the call here, whether by an ACL refusal, a plugin, the shell's own
// groups or "not supported".
bool GtkApp::dispatch_plugin(const std::shared_ptr<GtkWindowImpl>& window, Invoke& call) {
  const std::string_view full = call.command;
  const auto bar = full.find('|');
  const std::string_view group = bar == std::string_view::npos ? std::string_view() : full.substr(7, bar - 7);
  const std::string_view name = bar == std::string_view::npos ? std::string_view() : full.substr(bar + 1);
  if (!context_.permissions.allows(window->label(), window->page_is_app(), group, name)) {
    call.responder->reject("Command " + call.command + " not allowed by ACL");
    return true;
  }
  bool handled = false;
  // A plugin is matched by its name against the group; the shell's own command groups are tried
  // only when no plugin reported the call handled.
  for (Plugin& p : plugins)
    if (p.name == group && p.handle) handled = p.handle(*this, name, call);
  if (!handled) handled = handle_shell_command(*this, group, name, call);
  if (!handled) call.responder->reject("Command " + call.command + " is not supported by this shell");
  return true;
}

// The object handed to the builder's caller. It owns the GtkApp through a shared pointer, which
// app() shares out.
class GtkApplication : public Application {
 public:
  explicit GtkApplication(std::shared_ptr<GtkApp> app) : app_(std::move(app)) {}
  int run() override { return app_->run_loop(); }
  std::shared_ptr<App> app() override { return app_; }

 private:
  std::shared_ptr<GtkApp> app_;
};

// Internal helpers for shell_commands.cpp.

GtkWindow* window_of(Window& w) { return static_cast<GtkWindowImpl&>(w).gtk_window(); }
// These helpers cast without checks, so every Window and App passed to them must have been created
// by this shell.
WebKitWebView* web_view_of(Window& w) { return static_cast<GtkWindowImpl&>(w).web_view(); }
const Context& context_of(App& app) { return static_cast<GtkApp&>(app).context(); }
bool is_maximized(Window& w) { return static_cast<GtkWindowImpl&>(w).is_maximized(); }
bool is_minimized(Window& w) { return static_cast<GtkWindowImpl&>(w).is_minimized(); }
bool is_fullscreen(Window& w) { return static_cast<GtkWindowImpl&>(w).fullscreen(); }
bool is_focused(Window& w) { return static_cast<GtkWindowImpl&>(w).focused(); }
void close(Window& w) { static_cast<GtkWindowImpl&>(w).close(); }
void hide(Window& w) { static_cast<GtkWindowImpl&>(w).hide_or_minimize(); }
void start_dragging(Window& w) { static_cast<GtkWindowImpl&>(w).start_dragging(); }
bool start_resize_dragging(Window& w, std::string_view d) {
  return static_cast<GtkWindowImpl&>(w).start_resize_dragging(d);
}
long listen(Window& w, std::string event, long handler) {
  return static_cast<GtkWindowImpl&>(w).listen(std::move(event), handler);
}
void unlisten(Window& w, const std::string& event, long handler) {
  static_cast<GtkWindowImpl&>(w).unlisten(event, handler);
}
void emit_to(Window& w, std::string_view event, const std::string& payload) {
  static_cast<GtkWindowImpl&>(w).deliver_event(event, payload);
}
// Labels come in configuration order, keeping only the windows that are still open.
std::vector<std::string> window_labels(App& app) {
  std::vector<std::string> labels;
  for (const auto& c : static_cast<GtkApp&>(app).context().windows)
    if (static_cast<GtkApp&>(app).window_impl(c.label)) labels.push_back(c.label);
  return labels;
}

}  // namespace twk::shell::gtk_internal

namespace twk::shell {

using namespace gtk_internal;

// Must be called on the thread that will run the loop, because that thread is recorded as the main
// thread. It fails when GTK cannot open a display.
Result<std::unique_ptr<Application>> Builder::build(Context context) {
  g_main_thread = std::this_thread::get_id();
  g_set_prgname(context.identity.binary_name.c_str());
  if (!gtk_init_check(nullptr, nullptr))
    return fail("cannot open the display (DISPLAY or WAYLAND_DISPLAY names no reachable display server)");
  g_set_application_name(context.identity.product_name.c_str());
  gtk_window_set_default_icon_name(context.identity.binary_name.c_str());

  WebKitWebContext* web_context = webkit_web_context_get_default();
  // The scheme is registered on the default web context before the GtkApp exists, so before any
  // web view could load a page.
  register_asset_scheme(web_context, context.assets);

  auto app = std::make_shared<GtkApp>(std::move(context), web_context);
  // Each environment switch is turned on only by the exact value "1".
  if (const char* v = std::getenv("TARNWICK_WEBDRIVER"); v && std::string_view(v) == "1") {
    app->automation = true;
    enable_automation(web_context, app.get());
  }
  if (const char* v = std::getenv("TARNWICK_STARTUP_PROBE"); v && std::string_view(v) == "1")
    app->startup_probe = true;
  if (const char* v = std::getenv("TARNWICK_WEB_CONSOLE"); v && std::string_view(v) == "1")
    app->console_to_stdout = true;
  // The builder's state callbacks run on the finished GtkApp before the handlers and plugins are
  // moved into it.
  for (auto& state : states_) state(*app);
  app->invoke_handler = std::move(invoke_);
  app->window_event_handler = std::move(window_event_);
  app->setup_hook = std::move(setup_);
  app->plugins = std::move(plugins_);
  return std::unique_ptr<Application>(std::make_unique<GtkApplication>(std::move(app)));
}

}  // namespace twk::shell
