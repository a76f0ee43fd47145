#pragma once
// The desktop application shell: one window with a web view, IPC between the page and native
// code, events to the page, managed state, a tray icon and the worker runtime. This header is the
// whole interface that the desktop code (src/desktop) uses; the GTK/WebKitGTK implementation lives
// in src/shell/*.cpp and nothing outside src/shell includes GTK or WebKit headers.
//
// Threads: GTK owns the main thread. Window, tray and menu callbacks, the window-event handler, the
// setup hook and the invoke handler run there. Methods documented "any thread" may be called from
// the worker runtime; the shell carries their work out on the main thread (queries wait for the
// answer, so never call a query from the main thread while holding a lock a worker needs).
//
// The page side (injected into every page of the application's own origin, never a remote one):
//
//   window.__TWK_IPC__.invoke(command: string, args?: object): Promise<any>
//       Resolves with the command's JSON result, rejects with its error text (a string).
//       System commands are plain names ("get_version"); shell facilities are addressed as
//       "plugin:GROUP|NAME" and checked against the permission set:
//         plugin:window|minimize, toggle_maximize, close, hide, show, start_dragging,
//                       is_maximized -> bool, is_fullscreen -> bool,
//                       inner_size / outer_size -> {width, height},
//                       current_monitor -> {size: {width, height}} | null, ...
//                       (hide minimises instead where no tray icon could bring the window back)
//         plugin:tray|host_present -> bool: whether the application's tray icon is shown now
//         plugin:event|listen {event} -> id, plugin:event|unlisten {event, id}
//         plugin:shell|open {path}
//       Unknown command: "Command NAME not found"; refused: "Command NAME not allowed by ACL".
//   window.__TWK_IPC__.listen(event: string, handler: (payload) => void): Promise<() => void>
//       Subscribes to an application event ("client-log", "window-closed-to-tray", ...) or to a
//       window event of the page's own window ("twk://resize", payload {width, height};
//       "twk://tray-host", payload true or false, whenever `plugin:tray|host_present` would answer
//       differently); resolves with the function that ends the subscription.
//   Its presence on `window` is how the page knows it runs inside the shell.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "services/event_sink.hpp"
#include "services/result.hpp"
#include "services/runtime.hpp"

namespace twk::shell {

// Members keep their order: the page sees results with their keys as the native side wrote them.
using Json = nlohmann::ordered_json;

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

enum class Theme { light, dark };

// A window of the application. Every method may be called from any thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual Status show() = 0;
  // Where the tray icon is not shown, a hidden window could not be brought back: it is minimised
  // instead.
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  virtual Result<bool> is_fullscreen() = 0;

  // Native frame and look.
  virtual Status set_decorations(bool on) = 0;
  virtual Status set_shadow(bool on) = 0;
  virtual Result<Theme> theme() = 0;
  virtual Status set_theme(Theme theme) = 0;
  virtual Status set_background_color(Rgba colour) = 0;          // the window
  virtual Status set_webview_background_color(Rgba colour) = 0;  // its web view
};

// ---- IPC

// Answers one call exactly once, from any thread; the answer reaches the page on the main thread.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(Json value) = 0;
  // Answers with a JSON text made elsewhere, which must be one well-formed value; it reaches the
  // page as it is, without being parsed and written again (for large results).
  virtual void resolve_json(std::string json_text) { resolve(Json::parse(json_text)); }
  virtual void reject(std::string message) = 0;
};

struct Invoke {
  std::string command;                  // as the page sent it
  Json args = Json::object();           // the argument object
  std::shared_ptr<Window> window;       // the calling window
  std::shared_ptr<Responder> responder;
};

// ---- Window events

struct WindowEvent {
  enum class Kind { resized, close_requested, other };
  Kind kind = Kind::other;
  int width = 0, height = 0;  // resized: the new inner size in logical pixels
  // close_requested: set to keep the window open.
  bool prevent_close = false;
};

// ---- Tray

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  enum class Button { left, right, middle };
  enum class State { pressed, released };
  Kind kind = Kind::click;
  Button button = Button::left;
  State state = State::released;
};

struct MenuItem {
  std::string id;
  std::string text;
};
struct MenuSeparator {};
using MenuEntry = std::variant<MenuItem, MenuSeparator>;

struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};
// Decodes a PNG into RGBA pixels; the error is the decoder's text.
Result<Image> decode_png(std::string_view png);

class App;

struct TrayIconSetup {
  std::string id;
  Image icon;
  std::string tooltip;
  std::vector<MenuEntry> menu;
  bool menu_on_left_click = true;
  std::function<void(App&, const std::string& item_id)> on_menu;
  std::function<void(App&, const TrayIconEvent&)> on_icon;
};

// ---- The application handle

class App : public EventSink, public std::enable_shared_from_this<App> {
 public:
  // Emits the event with its JSON payload to every listener of every page (any thread).
  void emit(std::string_view event, std::string_view json) override = 0;

  // The worker runtime that runs async commands and tasks.
  virtual Executor runtime() = 0;
  // Runs `fn` on the main thread, after the current callback (any thread).
  virtual void run_on_main_thread(std::function<void()> fn) = 0;

  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;

  // Plain text onto the system clipboard; it stays there while the process runs (main thread).
  virtual Status clipboard_write_text(std::string_view text) = 0;

  // Builds and registers a tray icon (main thread).
  virtual Status add_tray_icon(TrayIconSetup setup) = 0;
  // Removes the tray icon with this id: hidden and released. False when there is none.
  virtual bool remove_tray_icon(std::string_view id) = 0;
  // Whether one of the application's tray icons is shown right now: registered with a
  // StatusNotifier watcher that has a host, or docked in a system tray. Main thread.
  virtual bool tray_icon_shown() = 0;

  // Asks the event loop to end the process with `code` (any thread).
  virtual void exit(int code) = 0;

  // Managed state: one instance per type, registered before the application runs.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(states_mutex_);
    states_.try_emplace(std::type_index(typeid(T)), std::move(state));
  }
  template <class T>
  T& state() {
    std::lock_guard lock(states_mutex_);
    return *std::any_cast<std::shared_ptr<T>&>(states_.at(std::type_index(typeid(T))));
  }

  std::shared_ptr<App> handle() { return shared_from_this(); }

 private:
  std::mutex states_mutex_;
  std::unordered_map<std::type_index, std::any> states_;
};

// Every IPC call whose name has no "plugin:" prefix; returns whether it was handled (an unhandled
// call fails with "Command NAME not found"). Runs on the main thread.
using InvokeHandler = std::function<bool(App&, Invoke call)>;
using WindowEventHandler = std::function<void(App&, const std::shared_ptr<Window>&, WindowEvent&)>;
using SetupHook = std::function<Status(App&)>;

}  // namespace twk::shell
