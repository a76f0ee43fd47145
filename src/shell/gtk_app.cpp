// The application over GTK3 and WebKitGTK 4.1: the event loop, the windows with their web views,
// the IPC transport, events to the pages, the asset scheme and the shell's own commands.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <asio/thread_pool.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <map>
#include <random>
#include <thread>
#include <tuple>
#include <unistd.h>

#include "shell/app_icon.hpp"
#include "shell/application.hpp"
#include "shell/gtk_internal.hpp"
#include "shell/tray_impl.hpp"

namespace twk::shell {

namespace {

constexpr const char* kScheme = "twk";
constexpr std::string_view kOrigin = "twk://localhost";
constexpr const char* kMessageHandler = "twk";

std::thread::id g_main_thread;

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A page of the application's own origin.
bool is_app_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  if (!u.starts_with(kOrigin)) return false;
  u.remove_prefix(kOrigin.size());
  return u.empty() || u.front() == '/';
}

std::string random_token() {
  std::random_device rd;
  char buf[33];
  for (int i = 0; i < 4; ++i) std::snprintf(buf + i * 8, 9, "%08x", static_cast<unsigned>(rd()));
  return buf;
}

// The page-side IPC object; %TOKEN% is replaced with this process's token, which keeps frames of
// other origins (which cannot read this script's closure) from posting calls.
constexpr std::string_view kIpcScript = R"JS((() => {
  if (window.__TWK_IPC__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.twk;
  if (!channel) return;
  const token = "%TOKEN%";
  const pending = new Map();
  const handlers = new Map();
  let next = 1;
  const invoke = (command, args) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    try {
      channel.postMessage(JSON.stringify({ token, id, cmd: String(command), args: args === undefined ? {} : args }));
    } catch (e) {
      pending.delete(id);
      reject(String(e));
    }
  });
  const listen = async (event, handler) => {
    const id = next++;
    handlers.set(id, handler);
    try {
      await invoke("plugin:event|listen", { event, handler: id });
    } catch (e) {
      handlers.delete(id);
      throw e;
    }
    return () => {
      if (handlers.delete(id)) invoke("plugin:event|unlisten", { event, id }).catch(() => {});
    };
  };
  const reply = (id, ok, value) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    (ok ? call.resolve : call.reject)(value);
  };
  const deliver = (ids, payload) => {
    for (const id of ids) {
      const handler = handlers.get(id);
      if (handler) try { handler(payload); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, "__TWK_IPC__", {
    value: Object.freeze({ invoke, listen, __reply: reply, __deliver: deliver }),
    enumerable: false, configurable: false, writable: false,
  });
})();)JS";

// For the start-up benchmark: reports the first frame drawn after the document was parsed.
constexpr std::string_view kProbeScript = R"JS(document.addEventListener("DOMContentLoaded", () =>
  requestAnimationFrame(() => requestAnimationFrame(() =>
    window.webkit.messageHandlers.twkprobe.postMessage("painted")))); )JS";

// Files and links dropped on the page are taken by the window, so a drop never replaces the page;
// text dropped into a field is still inserted there.
constexpr std::string_view kDropScript = R"JS((() => {
  const editable = (el) => el && el.closest && el.closest('input, textarea, [contenteditable]:not([contenteditable="false"])');
  for (const type of ["dragover", "drop"])
    window.addEventListener(type, (event) => { if (!editable(event.target)) event.preventDefault(); });
})();)JS";

// The band along the frameless window's edges that resizes it, and the corners' size.
constexpr int kResizeBorder = 5;
constexpr int kResizeCorner = 12;

// A web process that ends is restarted with the application's page, at most this many times per
// minute; after that the next start waits for the minute to pass.
constexpr std::size_t kReloadsPerMinute = 3;

class GtkApp;
class GtkWindowImpl;

// ---- Running work on the main thread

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

Status window_gone() { return fail("the window is closed"); }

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
  bool tray_host_present() override {
    return on_main([] { return any_tray_host(); });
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
  static void on_probe(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer);
  static void on_web_close(WebKitWebView*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                   gpointer self);
  void evaluate(const std::string& script);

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
  struct {
    guint button = 1;
    gint x = 0, y = 0;
    guint32 time = GDK_CURRENT_TIME;
  } last_press_;
};

// The page call that settles call `id` with the JSON text of its value, built at once (off
// the main thread for an answer from a worker: a large answer costs the event loop nothing but
// its hand-over to the web view).
std::string reply_script(long id, bool ok, std::string_view value_json) {
  constexpr std::string_view kHead = "window.__TWK_IPC__&&window.__TWK_IPC__.__reply(";
  const std::string args = std::to_string(id) + (ok ? ",true," : ",false,");
  std::string script;
  script.reserve(kHead.size() + args.size() + value_json.size() + 1);
  script.append(kHead).append(args).append(value_json).push_back(')');
  return script;
}

void IpcResponder::resolve_json(std::string json_text) {
  if (done_.exchange(true)) return;
  // The page call is made around the text in place (it has room to spare, as a rule): a large
  // answer is not copied again on its way.
  std::string head = reply_script(id_, true, "");
  head.pop_back();
  json_text.insert(0, head);
  json_text.push_back(')');
  send(std::move(json_text));
}

void IpcResponder::finish(bool ok, std::string_view value_json) {
  if (done_.exchange(true)) return;
  send(reply_script(id_, ok, value_json));
}

void IpcResponder::send(std::string script) {
  auto deliver = [window = window_, gen = generation_, script = std::move(script)] {
    if (auto w = window.lock()) w->deliver_reply(gen, script);
  };
  if (on_main_thread()) deliver();
  else post_to_main(std::move(deliver));
}

// ---- Window

void GtkWindowImpl::create() {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, config_.title.c_str());
  // The application's badge; the pixels are static and outlive the pixbuf.
  if (const Image& icon = default_window_icon(); !icon.rgba.empty()) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 icon.width, icon.height, icon.width * 4,
                                                 nullptr, nullptr);
    gtk_window_set_icon(window_, pixbuf);
    g_object_unref(pixbuf);
  }
  gtk_window_set_role(window_, config_.label.c_str());
  gtk_window_set_default_size(window_, config_.width, config_.height);
  gtk_window_set_resizable(window_, config_.resizable);
  gtk_window_set_decorated(window_, config_.decorations);
  gtk_window_set_focus_on_map(window_, config_.focus);
  if (config_.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (config_.min_width > 0 || config_.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config_.min_width;
    hints.min_height = config_.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(window_)), "twk-window");
  css_ = gtk_css_provider_new();
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css_),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* app_pages[] = {"twk://localhost/*", nullptr};
  std::string ipc(kIpcScript);
  ipc.replace(ipc.find("%TOKEN%"), 7, app_.token());
  auto add_script = [&](const std::string& source, const char* const* allow) {
    WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, s);
    webkit_user_script_unref(s);
  };
  add_script(ipc, app_pages);
  add_script(std::string(kDropScript), app_pages);
  for (const Plugin& p : app_.plugins)
    if (!p.page_script.empty()) add_script(p.page_script, app_pages);
  g_signal_connect(content, "script-message-received::twk", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);
  if (app_.startup_probe) {
    add_script(std::string(kProbeScript), nullptr);
    g_signal_connect(content, "script-message-received::twkprobe", G_CALLBACK(on_probe), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "twkprobe");
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(),
                                       "user-content-manager", content, "is-controlled-by-automation",
                                       app_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_ref_sink(view_);
  if (app_.console_to_stdout) {
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, TRUE);
  }
  const Rgba bg = config_.background;
  const GdkRGBA rgba{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, bg.a / 255.0};
  webkit_web_view_set_background_color(view_, &rgba);
  (void)set_background_color(bg);
  // The page fills the window; above it, along the edges, the bands that resize a frameless window.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
  add_resize_handles(GTK_OVERLAY(overlay));
  gtk_container_add(GTK_CONTAINER(window_), overlay);
  gtk_widget_show(overlay);

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_web_close), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  webkit_web_view_load_uri(view_, app_url().c_str());
  gtk_widget_show(GTK_WIDGET(view_));
  if (config_.visible) {
    gtk_widget_show(GTK_WIDGET(window_));
    if (config_.focus) gtk_window_present(window_);
  }
}

// The application page is the root of the asset table.
std::string GtkWindowImpl::app_url() const {
  return config_.url == "index.html" ? std::string(kOrigin) + "/" : std::string(kOrigin) + "/" + config_.url;
}

void GtkWindowImpl::add_resize_handles(GtkOverlay* overlay) {
  struct Handle {
    GdkWindowEdge edge;
    GtkAlign h, v;
    const char* cursor;
  };
  static const Handle kHandles[] = {
      {GDK_WINDOW_EDGE_NORTH, GTK_ALIGN_FILL, GTK_ALIGN_START, "n-resize"},
      {GDK_WINDOW_EDGE_SOUTH, GTK_ALIGN_FILL, GTK_ALIGN_END, "s-resize"},
      {GDK_WINDOW_EDGE_WEST, GTK_ALIGN_START, GTK_ALIGN_FILL, "w-resize"},
      {GDK_WINDOW_EDGE_EAST, GTK_ALIGN_END, GTK_ALIGN_FILL, "e-resize"},
      {GDK_WINDOW_EDGE_NORTH_WEST, GTK_ALIGN_START, GTK_ALIGN_START, "nw-resize"},
      {GDK_WINDOW_EDGE_NORTH_EAST, GTK_ALIGN_END, GTK_ALIGN_START, "ne-resize"},
      {GDK_WINDOW_EDGE_SOUTH_WEST, GTK_ALIGN_START, GTK_ALIGN_END, "sw-resize"},
      {GDK_WINDOW_EDGE_SOUTH_EAST, GTK_ALIGN_END, GTK_ALIGN_END, "se-resize"},
  };
  for (const Handle& h : kHandles) {
    // An event box without a window of its own: it paints nothing and takes the pointer's events
    // over its band; the overlay gives it a window of the band's size, which carries the cursor.
    GtkWidget* box = gtk_event_box_new();
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(box), FALSE);
    gtk_widget_add_events(box, GDK_BUTTON_PRESS_MASK);
    gtk_widget_set_halign(box, h.h);
    gtk_widget_set_valign(box, h.v);
    const bool corner = h.h != GTK_ALIGN_FILL && h.v != GTK_ALIGN_FILL;
    if (corner) {
      gtk_widget_set_size_request(box, kResizeCorner, kResizeCorner);
    } else if (h.h == GTK_ALIGN_FILL) {
      gtk_widget_set_size_request(box, -1, kResizeBorder);
      gtk_widget_set_margin_start(box, kResizeCorner);
      gtk_widget_set_margin_end(box, kResizeCorner);
    } else {
      gtk_widget_set_size_request(box, kResizeBorder, -1);
      gtk_widget_set_margin_top(box, kResizeCorner);
      gtk_widget_set_margin_bottom(box, kResizeCorner);
    }
    g_object_set_data(G_OBJECT(box), "twk-edge", GINT_TO_POINTER(static_cast<int>(h.edge)));
    g_object_set_data(G_OBJECT(box), "twk-cursor", const_cast<char*>(h.cursor));
    g_signal_connect(box, "button-press-event", G_CALLBACK(on_handle_press), this);
    g_signal_connect(box, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                       GdkWindow* win = gtk_widget_get_window(widget);
                       auto* name = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "twk-cursor"));
                       if (GdkCursor* c = gdk_cursor_new_from_name(gdk_window_get_display(win), name)) {
                         gdk_window_set_cursor(win, c);
                         g_object_unref(c);
                       }
                     }),
                     nullptr);
    gtk_overlay_add_overlay(overlay, box);
    resize_handles_.push_back(box);
  }
  update_resize_handles();
}

// The bands exist while the window has no frame of its own and can be resized by hand.
void GtkWindowImpl::update_resize_handles() {
  if (!window_) return;
  const bool on = !gtk_window_get_decorated(window_) && gtk_window_get_resizable(window_) &&
                  !(state_ & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED));
  for (GtkWidget* box : resize_handles_) gtk_widget_set_visible(box, on);
}

gboolean GtkWindowImpl::on_handle_press(GtkWidget* box, GdkEventButton* e, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (!w->window_ || e->type != GDK_BUTTON_PRESS || e->button != GDK_BUTTON_PRIMARY) return FALSE;
  auto edge = static_cast<GdkWindowEdge>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(box), "twk-edge")));
  gtk_window_begin_resize_drag(w->window_, edge, static_cast<gint>(e->button), static_cast<gint>(e->x_root),
                               static_cast<gint>(e->y_root), e->time);
  return TRUE;
}

// The page's alert, confirm and prompt, in dialogs of the window's own, titled like the window.
gboolean GtkWindowImpl::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (!w->window_) return FALSE;
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  const bool info = type == WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* box = gtk_message_dialog_new(w->window_, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          info ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                          webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), gtk_window_get_title(w->window_));
  auto label = [](const char* text) { return g_dgettext("gtk30", text); };
  GtkWidget* entry = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(dialog));
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), entry);
    gtk_widget_show(entry);
  }
  if (!info) gtk_dialog_add_button(GTK_DIALOG(box), label("_Cancel"), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(box), label("_OK"), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  // The page waits until the dialog is answered; the answer completes it.
  g_object_set_data_full(G_OBJECT(box), "twk-dialog", webkit_script_dialog_ref(dialog),
                         reinterpret_cast<GDestroyNotify>(webkit_script_dialog_unref));
  g_object_set_data(G_OBJECT(box), "twk-entry", entry);
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* box, gint response, gpointer) {
                     auto* d = static_cast<WebKitScriptDialog*>(g_object_get_data(G_OBJECT(box), "twk-dialog"));
                     auto* entry = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(box), "twk-entry"));
                     const bool ok = response == GTK_RESPONSE_OK;
                     switch (webkit_script_dialog_get_dialog_type(d)) {
                       case WEBKIT_SCRIPT_DIALOG_CONFIRM:
                       case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
                         webkit_script_dialog_confirm_set_confirmed(d, ok);
                         break;
                       case WEBKIT_SCRIPT_DIALOG_PROMPT:
                         if (ok) webkit_script_dialog_prompt_set_text(d, gtk_entry_get_text(GTK_ENTRY(entry)));
                         break;
                       default:
                         break;
                     }
                     webkit_script_dialog_close(d);
                     gtk_widget_destroy(GTK_WIDGET(box));
                   }),
                   nullptr);
  gtk_widget_show(box);
  return TRUE;
}

// A web process that ended (crashed, killed, out of memory) leaves an empty view: bring the page
// back as a browser does, but not in a tight loop when it keeps ending.
void GtkWindowImpl::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                              gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  // The old document's calls and subscriptions end with it.
  ++w->generation_;
  w->listeners_.clear();
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || w->reload_timer_) return;
  const gint64 now = g_get_monotonic_time();
  while (!w->reloads_.empty() && now - w->reloads_.front() >= G_TIME_SPAN_MINUTE) w->reloads_.pop_front();
  if (w->reloads_.size() < kReloadsPerMinute) {
    w->reload_app_page();
    return;
  }
  const gint64 wait_ms = (w->reloads_.front() + G_TIME_SPAN_MINUTE - now) / 1000 + 1;
  w->reload_timer_ = g_timeout_add(static_cast<guint>(wait_ms), +[](gpointer self) -> gboolean {
    auto* w = static_cast<GtkWindowImpl*>(self);
    w->reload_timer_ = 0;
    w->reload_app_page();
    return G_SOURCE_REMOVE;
  }, w);
}

void GtkWindowImpl::reload_app_page() {
  if (!view_) return;
  reloads_.push_back(g_get_monotonic_time());
  webkit_web_view_load_uri(view_, app_url().c_str());
}

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  return static_cast<GtkWindowImpl*>(self)->close_requested() ? TRUE : FALSE;
}

void GtkWindowImpl::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (!w->window_) return;
  GtkWindow* win = w->window_;
  WebKitWebView* view = w->view_;
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->listeners_.clear();
  w->resize_handles_.clear();
  if (w->reload_timer_) g_source_remove(std::exchange(w->reload_timer_, 0));
  g_signal_handlers_disconnect_by_data(view, w);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view), w);
  g_object_unref(view);
  g_object_unref(w->css_);
  w->css_ = nullptr;
  // Keeps `w` alive while the application forgets it.
  auto keep = w->shared_from_this();
  w->app_.window_destroyed(w->config_.label);
  g_object_unref(win);
}

gboolean GtkWindowImpl::on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (e->width != w->last_width_ || e->height != w->last_height_) {
    w->last_width_ = e->width;
    w->last_height_ = e->height;
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::resized;
    ev.width = e->width;
    ev.height = e->height;
    auto self_ptr = w->shared_from_this();
    if (w->app_.window_event_handler) w->app_.window_event_handler(w->app_, self_ptr, ev);
    const int s = w->scale();
    w->deliver_event("twk://resize", dump(Json{{"width", e->width * s}, {"height", e->height * s}}));
  }
  return FALSE;
}

gboolean GtkWindowImpl::on_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  w->state_ = e->new_window_state;
  w->update_resize_handles();
  return FALSE;
}

gboolean GtkWindowImpl::on_button_press(GtkWidget*, GdkEventButton* e, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  w->last_press_.button = e->button;
  w->last_press_.x = static_cast<gint>(e->x_root);
  w->last_press_.y = static_cast<gint>(e->y_root);
  w->last_press_.time = e->time;
  return FALSE;
}

void GtkWindowImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent e, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (e == WEBKIT_LOAD_COMMITTED) {
    // A new document: its calls and subscriptions start afresh.
    ++w->generation_;
    w->listeners_.clear();
  }
}

void GtkWindowImpl::on_message(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  JSCValue* value = webkit_javascript_result_get_js_value(r);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::string message(text ? text : "");
  g_free(text);
  w->app_.dispatch(w->shared_from_this(), message);
}

void GtkWindowImpl::on_probe(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::printf("first-paint %lld\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
  std::fflush(stdout);
  _exit(0);
}

void GtkWindowImpl::on_web_close(WebKitWebView*, gpointer self) { static_cast<GtkWindowImpl*>(self)->close(); }

gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                         gpointer) {
  // Pages never open windows of their own; links for the system browser go through the opener.
  if (t == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  // The window shows the application and nothing else: a navigation away from its origin (a
  // link without a target, a script, a dropped file or link) is refused, and web, mail and
  // telephone addresses go to the system's handlers instead, like links for a new window.
  if (t == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (is_app_uri(uri)) return FALSE;
    std::string target = uri ? uri : "";
    webkit_policy_decision_ignore(d);
    if (gtk_internal::openable(target)) gtk_internal::open_with_default_handler(target, nullptr);
    return TRUE;
  }
  return FALSE;
}

void GtkWindowImpl::evaluate(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkWindowImpl::deliver_reply(unsigned generation, const std::string& script) {
  if (generation != generation_ || !page_is_app()) return;
  evaluate(script);
}

void GtkWindowImpl::deliver_event(std::string_view event, const std::string& payload_json) {
  auto it = listeners_.find(event);
  if (it == listeners_.end() || it->second.empty() || !page_is_app()) return;
  std::string ids;
  for (long id : it->second) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  evaluate("window.__TWK_IPC__&&window.__TWK_IPC__.__deliver([" + ids + "]," + payload_json + ")");
}

long GtkWindowImpl::listen(std::string event, long handler) {
  listeners_[std::move(event)].push_back(handler);
  return handler;
}

void GtkWindowImpl::unlisten(const std::string& event, long handler) {
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  std::erase(it->second, handler);
  if (it->second.empty()) listeners_.erase(it);
}

bool GtkWindowImpl::close_requested() {
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::close_requested;
  auto self = shared_from_this();
  if (app_.window_event_handler) app_.window_event_handler(app_, self, ev);
  return ev.prevent_close;
}

void GtkWindowImpl::close() {
  if (!window_) return;
  if (!close_requested() && window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

// Whether the pointer's button `button` is down now, as the display server sees it.
bool GtkWindowImpl::button_held(guint button) const {
  if (button < 1 || button > 5) return false;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkSeat* seat = gdk ? gdk_display_get_default_seat(gdk_window_get_display(gdk)) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return false;
  GdkModifierType mask = GdkModifierType(0);
  gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &mask);
  return mask & (GDK_BUTTON1_MASK << (button - 1));
}

void GtkWindowImpl::start_dragging() {
  if (!window_) return;
  // A move begun after the button went up would follow the pointer until the next click.
  if (!button_held(last_press_.button)) return;
  gtk_window_begin_move_drag(window_, static_cast<gint>(last_press_.button), last_press_.x, last_press_.y,
                             last_press_.time);
}

bool GtkWindowImpl::start_resize_dragging(std::string_view direction) {
  static const std::map<std::string_view, GdkWindowEdge> kEdges{
      {"East", GDK_WINDOW_EDGE_EAST},           {"North", GDK_WINDOW_EDGE_NORTH},
      {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST}, {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
      {"South", GDK_WINDOW_EDGE_SOUTH},         {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
      {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST}, {"West", GDK_WINDOW_EDGE_WEST}};
  auto it = kEdges.find(direction);
  if (it == kEdges.end() || !window_) return false;
  gtk_window_begin_resize_drag(window_, it->second, static_cast<gint>(last_press_.button), last_press_.x,
                               last_press_.y, last_press_.time);
  return true;
}

Status GtkWindowImpl::show() {
  return on_main([this]() -> Status {
    if (!window_) return window_gone();
    gtk_widget_show(GTK_WIDGET(window_));
    return {};
  });
}

Status GtkWindowImpl::hide() {
  return on_main([this]() -> Status {
    if (!window_) return window_gone();
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
  });
}

Status GtkWindowImpl::set_focus() {
  return on_main([this]() -> Status {
    if (!window_) return window_gone();
    gtk_window_present(window_);
    return {};
  });
}

Status GtkWindowImpl::minimize() {
  return on_main([this]() -> Status {
    if (!window_) return window_gone();
    gtk_window_iconify(window_);
    return {};
  });
}

Status GtkWindowImpl::unminimize() {
  return on_main([this]() -> Status {
    if (!window_) return window_gone();
    gtk_window_deiconify(window_);
    return {};
  });
}

Result<bool> GtkWindowImpl::is_fullscreen() {
  return on_main([this]() -> Result<bool> {
    if (!window_) return fail("the window is closed");
    return fullscreen();
  });
}

Status GtkWindowImpl::set_decorations(bool on) {
  return on_main([this, on]() -> Status {
    if (!window_) return window_gone();
    gtk_window_set_decorated(window_, on);
    update_resize_handles();
    return {};
  });
}

// An undecorated GTK window on X11 gets whatever shadow the compositor draws; nothing to ask for.
Status GtkWindowImpl::set_shadow(bool) {
  return on_main([this]() -> Status { return window_ ? Status{} : window_gone(); });
}

Result<Theme> GtkWindowImpl::theme() {
  return on_main([this]() -> Result<Theme> {
    if (!window_) return fail("the window is closed");
    GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(window_));
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
    bool dark = prefer_dark;
    if (name) {
      std::string n(name);
      for (char& c : n) c = static_cast<char>(g_ascii_tolower(c));
      dark = dark || n.ends_with("-dark") || n.ends_with(":dark");
      g_free(name);
    }
    if (const char* env = std::getenv("GTK_THEME")) dark = dark || std::string_view(env).ends_with(":dark");
    return dark ? Theme::dark : Theme::light;
  });
}

Status GtkWindowImpl::set_theme(Theme theme) {
  return on_main([this, theme]() -> Status {
    if (!window_) return window_gone();
    g_object_set(gtk_widget_get_settings(GTK_WIDGET(window_)), "gtk-application-prefer-dark-theme",
                 theme == Theme::dark ? TRUE : FALSE, nullptr);
    return {};
  });
}

Status GtkWindowImpl::set_background_color(Rgba c) {
  return on_main([this, c]() -> Status {
    if (!window_ || !css_) return window_gone();
    char css[160];
    std::snprintf(css, sizeof css, "window.twk-window { background-color: rgba(%u,%u,%u,%.4f); }", c.r, c.g, c.b,
                  c.a / 255.0);
    GError* error = nullptr;
    if (!gtk_css_provider_load_from_data(css_, css, -1, &error)) {
      std::string message = error ? error->message : "invalid style";
      g_clear_error(&error);
      return fail(message);
    }
    return {};
  });
}

Status GtkWindowImpl::set_webview_background_color(Rgba c) {
  return on_main([this, c]() -> Status {
    if (!view_) return window_gone();
    const GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(view_, &rgba);
    return {};
  });
}

// ---- Application

std::shared_ptr<GtkWindowImpl> GtkApp::window_impl(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<Window> GtkApp::get_window(std::string_view label) {
  return on_main([this, label]() -> std::shared_ptr<Window> { return window_impl(label); });
}

void GtkApp::create_windows() {
  for (const WindowConfig& config : context_.windows) {
    auto w = std::make_shared<GtkWindowImpl>(*this, config);
    windows_.emplace(config.label, w);
    w->create();
  }
}

void GtkApp::window_destroyed(const std::string& label) {
  windows_.erase(label);
  if (windows_.empty()) exit(0);
}

void GtkApp::emit(std::string_view event, std::string_view json) {
  // Only well-formed JSON reaches the pages' script.
  if (!Json::accept(json)) return;
  auto deliver = [this, event = std::string(event), json = std::string(json)] {
    for (auto& [label, w] : windows_) w->deliver_event(event, json);
  };
  if (on_main_thread()) deliver();
  else post_to_main(std::move(deliver));
}

Status GtkApp::clipboard_write_text(std::string_view text) {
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
          static_cast<GtkApp*>(self)->exit(0);
          return G_SOURCE_CONTINUE;
        },
        this);
  post_to_main([this] {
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
  if (!exit_requested_) g_main_loop_run(loop_);
  if (clipboard_used_) gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  // Every way out of the loop (quit, a signal, the last window, a failed setup) leaves nothing
  // behind: the icons go from the panel and their image files from the disk.
  trays_.clear();
  remove_tray_files();
  g_main_loop_unref(loop_);
  loop_ = nullptr;
  return exit_code_;
}

// ---- IPC dispatch

void GtkApp::dispatch(const std::shared_ptr<GtkWindowImpl>& window, const std::string& message) {
  Json msg = Json::parse(message, nullptr, false);
  if (!msg.is_object() || !msg.contains("token") || msg["token"] != token_) return;
  // Calls from pages of any other origin are dropped unanswered.
  if (!window->page_is_app()) return;
  if (!msg.contains("id") || !msg["id"].is_number_integer() || !msg.contains("cmd") || !msg["cmd"].is_string())
    return;
  Invoke call;
  call.command = msg["cmd"].get<std::string>();
  if (msg.contains("args") && !msg["args"].is_null()) call.args = std::move(msg["args"]);
  call.window = window;
  auto responder = std::make_shared<IpcResponder>(window, msg["id"].get<long>(), window->generation(), call.command);
  call.responder = responder;

  try {
    if (call.command.starts_with("plugin:")) {
      if (!dispatch_plugin(window, call)) return;
    } else if (!invoke_handler || !invoke_handler(*this, std::move(call))) {
      responder->reject("Command " + msg["cmd"].get<std::string>() + " not found");
    }
  } catch (const std::exception& e) {
    responder->reject(e.what());
  }
}

}  // namespace

// The shell's own command groups, in shell_commands.cpp.
bool handle_shell_command(App& app, std::string_view group, std::string_view name, Invoke& call);

namespace {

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
  for (Plugin& p : plugins)
    if (p.name == group && p.handle) handled = p.handle(*this, name, call);
  if (!handled) handled = handle_shell_command(*this, group, name, call);
  if (!handled) call.responder->reject("Command " + call.command + " is not supported by this shell");
  return true;
}

// ---- The asset scheme

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto* table = static_cast<const AssetTable*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<Asset> asset;
  if (uri && is_app_uri(uri)) asset = resolve_asset(*table, webkit_uri_scheme_request_get_path(request));
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = new std::string(std::move(asset->bytes));
  GBytes* body = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

// ---- Driving the window through WebKitWebDriver

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer self) {
  auto w = static_cast<GtkApp*>(self)->window_impl("main");
  return w ? w->web_view() : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->context().identity.binary_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(app->context().identity.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), self);
}

class GtkApplication : public Application {
 public:
  explicit GtkApplication(std::shared_ptr<GtkApp> app) : app_(std::move(app)) {}
  int run() override { return app_->run_loop(); }
  std::shared_ptr<App> app() override { return app_; }

 private:
  std::shared_ptr<GtkApp> app_;
};

}  // namespace

// Internal helpers for shell_commands.cpp.
namespace gtk_internal {

GtkWindow* window_of(Window& w) { return static_cast<GtkWindowImpl&>(w).gtk_window(); }
WebKitWebView* web_view_of(Window& w) { return static_cast<GtkWindowImpl&>(w).web_view(); }
const Context& context_of(App& app) { return static_cast<GtkApp&>(app).context(); }
bool is_maximized(Window& w) { return static_cast<GtkWindowImpl&>(w).is_maximized(); }
bool is_minimized(Window& w) { return static_cast<GtkWindowImpl&>(w).is_minimized(); }
bool is_fullscreen(Window& w) { return static_cast<GtkWindowImpl&>(w).fullscreen(); }
bool is_focused(Window& w) { return static_cast<GtkWindowImpl&>(w).focused(); }
void close(Window& w) { static_cast<GtkWindowImpl&>(w).close(); }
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
std::vector<std::string> window_labels(App& app) {
  std::vector<std::string> labels;
  for (const auto& c : static_cast<GtkApp&>(app).context().windows)
    if (static_cast<GtkApp&>(app).window_impl(c.label)) labels.push_back(c.label);
  return labels;
}

}  // namespace gtk_internal

Result<std::unique_ptr<Application>> Builder::build(Context context) {
  g_main_thread = std::this_thread::get_id();
  g_set_prgname(context.identity.binary_name.c_str());
  if (!gtk_init_check(nullptr, nullptr))
    return fail("cannot open the display (DISPLAY or WAYLAND_DISPLAY names no reachable display server)");
  g_set_application_name(context.identity.product_name.c_str());
  gtk_window_set_default_icon_name(context.identity.binary_name.c_str());

  WebKitWebContext* web_context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  webkit_web_context_register_uri_scheme(web_context, kScheme, serve_asset,
                                         const_cast<AssetTable*>(context.assets), nullptr);

  auto app = std::make_shared<GtkApp>(std::move(context), web_context);
  if (const char* v = std::getenv("TARNWICK_WEBDRIVER"); v && std::string_view(v) == "1") {
    app->automation = true;
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), app.get());
  }
  if (const char* v = std::getenv("TARNWICK_STARTUP_PROBE"); v && std::string_view(v) == "1")
    app->startup_probe = true;
  if (const char* v = std::getenv("TARNWICK_WEB_CONSOLE"); v && std::string_view(v) == "1")
    app->console_to_stdout = true;
  for (auto& state : states_) state(*app);
  app->invoke_handler = std::move(invoke_);
  app->window_event_handler = std::move(window_event_);
  app->setup_hook = std::move(setup_);
  app->plugins = std::move(plugins_);
  return std::unique_ptr<Application>(std::make_unique<GtkApplication>(std::move(app)));
}

}  // namespace twk::shell
