#pragma once
// Inside the shell: the application over GTK3 and WebKitGTK 4.1, in parts that share these
// declarations:
//   gtk_app.cpp       the application: event loop, windows, events, tray icons, command dispatch
//   gtk_window.cpp    a window with its web view
//   ipc_bridge.cpp    the page-side IPC object, the answers and events sent to the page
//   asset_scheme.cpp  the application's own scheme, served from the embedded assets
//   automation.cpp    driving the window through WebKitWebDriver, the start-up probe
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <asio/thread_pool.hpp>
#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/application.hpp"
#include "shell/tray_hosts.hpp"
#include "shell/tray_impl.hpp"

namespace twk::shell::gtk_internal {

inline constexpr const char* kScheme = "twk";
inline constexpr std::string_view kOrigin = "twk://localhost";
inline constexpr const char* kMessageHandler = "twk";

class GtkApp;
class GtkWindowImpl;

// ---- Running work on the main thread

// Set once, by Builder::build, before anything else runs.
extern std::thread::id g_main_thread;

inline bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void post_to_main(std::function<void()> fn);

// Runs `fn` on the main thread and waits for its result (in place when already there).
template <class F>
auto on_main(F fn) -> decltype(fn()) {
  if (on_main_thread()) return fn();
  using R = decltype(fn());
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  post_to_main([promise, fn = std::move(fn)]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      promise->set_value();
    } else {
      promise->set_value(fn());
    }
  });
  return future.get();
}

inline Status window_gone() { return fail("the window is closed"); }

inline std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// ---- The application's origin and scheme (asset_scheme.cpp)

// A page of the application's own origin.
bool is_app_uri(const char* uri);
// Serves the embedded assets under the application's scheme, as a secure, CORS-enabled scheme.
void register_asset_scheme(WebKitWebContext* web_context, const AssetTable* assets);

// ---- IPC (ipc_bridge.cpp)

// A fresh random token for this process's IPC channel.
std::string random_token();
// The page-side IPC object carrying this process's token.
std::string ipc_page_script(const std::string& token);
// The page call that settles call `id` with the JSON text of its value.
std::string reply_script(long id, bool ok, std::string_view value_json);

// ---- IPC answers

class IpcResponder : public Responder {
 public:
  IpcResponder(std::weak_ptr<GtkWindowImpl> window, long id, unsigned generation, std::string command)
      : window_(std::move(window)), id_(id), generation_(generation), command_(std::move(command)) {}
  ~IpcResponder() override {
    if (!done_) finish(false, dump(Json("Command " + command_ + " gave no answer")));
  }
  void resolve(Json value) override { finish(true, dump(value)); }
  void resolve_json(std::string json_text) override;
  void reject(std::string message) override { finish(false, dump(Json(std::move(message)))); }

 private:
  void finish(bool ok, std::string_view value_json);
  void send(std::string script);

  std::weak_ptr<GtkWindowImpl> window_;
  long id_;
  unsigned generation_;
  std::string command_;
  std::atomic<bool> done_{false};
};

// ---- The application

class GtkApp : public App {
 public:
  GtkApp(Context context, WebKitWebContext* web_context)
      : context_(std::move(context)), web_context_(web_context), token_(random_token()),
        workers_(std::max(2u, std::thread::hardware_concurrency())) {}
  ~GtkApp() override {
    workers_.stop();
    workers_.join();
  }

  // App
  void emit(std::string_view event, std::string_view json) override;
  Executor runtime() override { return workers_.get_executor(); }
  void run_on_main_thread(std::function<void()> fn) override { post_to_main(std::move(fn)); }
  std::shared_ptr<Window> get_window(std::string_view label) override;
  Status clipboard_write_text(std::string_view text) override;
  Status add_tray_icon(TrayIconSetup setup) override;
  bool remove_tray_icon(std::string_view id) override;
  bool tray_icon_shown() override {
    return on_main([] { return shell::tray_icon_shown(); });
  }
  void exit(int code) override;

  // The shell's side.
  const Context& context() const { return context_; }
  WebKitWebContext* web_context() const { return web_context_; }
  const std::string& token() const { return token_; }
  InvokeHandler invoke_handler;
  WindowEventHandler window_event_handler;
  SetupHook setup_hook;
  std::vector<Plugin> plugins;
  bool automation = false;
  bool startup_probe = false;
  bool console_to_stdout = false;

  std::shared_ptr<GtkWindowImpl> window_impl(std::string_view label);
  void create_windows();
  void window_destroyed(const std::string& label);
  // The tray icon was shown or is no longer (main thread).
  void tray_icon_shown_changed(bool shown);
  void dispatch(const std::shared_ptr<GtkWindowImpl>& window, const std::string& message);
  int run_loop();

 private:
  bool dispatch_plugin(const std::shared_ptr<GtkWindowImpl>& window, Invoke& call);

  Context context_;
  WebKitWebContext* web_context_;
  std::string token_;
  asio::thread_pool workers_;
  std::map<std::string, std::shared_ptr<GtkWindowImpl>, std::less<>> windows_;  // main thread
  std::map<std::string, std::unique_ptr<TrayIcon>, std::less<>> trays_;           // main thread
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> exit_requested_{false};
  std::atomic<int> exit_code_{0};
  bool clipboard_used_ = false;
};

// ---- A window with its web view

class GtkWindowImpl : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  GtkWindowImpl(GtkApp& app, WindowConfig config) : app_(app), config_(std::move(config)) {}

  void create();
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  const WindowConfig& config() const { return config_; }

  // Window
  const std::string& label() const override { return config_.label; }
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status minimize() override;
  Status unminimize() override;
  Result<bool> is_fullscreen() override;
  Status set_decorations(bool on) override;
  Status set_shadow(bool on) override;
  Result<Theme> theme() override;
  Status set_theme(Theme theme) override;
  Status set_background_color(Rgba colour) override;
  Status set_webview_background_color(Rgba colour) override;

  // Main thread.
  bool page_is_app() const { return view_ && is_app_uri(webkit_web_view_get_uri(view_)); }
  unsigned generation() const { return generation_; }
  // `script` is the page call that hands the answer over (reply_script).
  void deliver_reply(unsigned generation, const std::string& script);
  void deliver_event(std::string_view event, const std::string& payload_json);
  long listen(std::string event, long handler);
  void unlisten(const std::string& event, long handler);
  // Hides the window where the tray icon is shown to bring it back, else minimises it (main
  // thread).
  void hide_or_minimize();
  // The tray icon was shown or is no longer: a window hidden to the tray comes back minimised
  // when the icon is still not shown after kTrayHostGraceMs (main thread). Also tells the page
  // ("twk://tray-host").
  void tray_icon_shown_changed(bool shown);
  // A close request from the window manager or the page; true when it was prevented.
  bool close_requested();
  void close();
  bool is_maximized() const { return state_ & GDK_WINDOW_STATE_MAXIMIZED; }
  bool is_minimized() const { return state_ & GDK_WINDOW_STATE_ICONIFIED; }
  bool fullscreen() const { return state_ & GDK_WINDOW_STATE_FULLSCREEN; }
  bool focused() const { return state_ & GDK_WINDOW_STATE_FOCUSED; }
  int scale() const { return window_ ? gtk_widget_get_scale_factor(GTK_WIDGET(window_)) : 1; }
  void start_dragging();
  bool start_resize_dragging(std::string_view direction);

 private:
  std::string app_url() const;
  void add_resize_handles(GtkOverlay* overlay);
  void update_resize_handles();
  bool button_held(guint button) const;
  static gboolean on_handle_press(GtkWidget* box, GdkEventButton* e, gpointer self);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  void reload_app_page();
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* e, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent e, gpointer self);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self);
  static void on_web_close(WebKitWebView*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                   gpointer self);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self);
  static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint,
                                    gpointer self);
  void follow_drop();
  void evaluate(const std::string& script);
  void show_minimized();
  void stop_tray_grace();
  static void on_show(GtkWidget*, gpointer self);

  GtkApp& app_;
  WindowConfig config_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkCssProvider* css_ = nullptr;
  GdkWindowState state_ = GdkWindowState(0);
  int last_width_ = -1, last_height_ = -1;
  unsigned generation_ = 0;
  std::map<std::string, std::vector<long>, std::less<>> listeners_;  // event -> handler ids
  std::vector<GtkWidget*> resize_handles_;
  std::deque<gint64> reloads_;  // monotonic times of the restarts after a web process ended
  guint reload_timer_ = 0;
  // Hidden by hide_or_minimize and not shown since; the tray icon is the way back.
  bool hidden_to_tray_ = false;
  guint tray_grace_timer_ = 0;  // running while the tray icon is not shown for a window hidden to it
  // A drop has landed on the view and the web process may still be acting on it.
  bool drop_landed_ = false;
  unsigned drop_checks_ = 0;  // round trips to the page started since
  struct {
    guint button = 1;
    gint x = 0, y = 0;
    guint32 time = GDK_CURRENT_TIME;
  } last_press_;
};

// The page call that settles call `id` with the JSON text of its value, built at once (off
// the main thread for an answer from a worker: a large answer costs the event loop nothing but
// its hand-over to the web view).

// ---- Automation and the start-up probe (automation.cpp)

// Lets WebKitWebDriver drive the application's window.
void enable_automation(WebKitWebContext* web_context, GtkApp* app);
// Reports the first frame drawn after the document was parsed, then ends the process.
void add_startup_probe(WebKitUserContentManager* content);

}  // namespace twk::shell::gtk_internal
