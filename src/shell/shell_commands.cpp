// The shell's own commands that pages call as "plugin:GROUP|NAME" (window, event, app, webview, tray)
// and the URL opener plug-in "shell". The permission set has been checked before these run; they
// run on the main thread.
#include <gio/gio.h>

#include <cctype>
#include <functional>
#include <memory>
#include <optional>

#include "shell/gtk_internal.hpp"

namespace twk::shell {

namespace gtk_internal {

bool openable(std::string_view url) {
  std::string lower;
  for (char c : url.substr(0, 8)) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("mailto:") ||
         lower.starts_with("tel:");
}

// The callback is moved to the heap and passed as user data. The completion callback takes it back
// into a unique_ptr, so it is freed exactly once, after the launch finishes.
void open_with_default_handler(const std::string& url, std::function<void(std::optional<std::string>)> done) {
  using Done = std::function<void(std::optional<std::string>)>;
  g_app_info_launch_default_for_uri_async(
      url.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GError* error = nullptr;
        std::optional<std::string> failure;
        if (!g_app_info_launch_default_for_uri_finish(result, &error))
          failure = error ? error->message : "cannot open the address";
        g_clear_error(&error);
        // An empty callback is allowed; the launch still runs and its result is dropped.
        if (*done) (*done)(std::move(failure));
      },
      new Done(std::move(done)));
}

}  // namespace gtk_internal

namespace gi = gtk_internal;

namespace {

Json size_json(int w, int h) { return Json{{"width", w}, {"height", h}}; }
Json position_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }

// GDK gives monitor geometry in logical pixels; it is multiplied by the scale factor to report
// physical pixels. For example, 1920x1080 at scale 2 is reported as 3840x2160. A null monitor
// becomes JSON null, and a monitor without a model gets a null name.
Json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle geo{};
  gdk_monitor_get_geometry(m, &geo);
  const int s = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return Json{{"name", model ? Json(model) : Json(nullptr)},
              {"size", size_json(geo.width * s, geo.height * s)},
              {"position", position_json(geo.x * s, geo.y * s)},
              {"scaleFactor", s}};
}

// A size or position argument: {width, height} / {x, y}, or the framework-style
// {value: {Logical|Physical: {...}}} and {value: {type, ...}}. Returns logical pixels.
std::optional<std::pair<int, int>> pair_arg(const Json& args, const char* a, const char* b, int scale) {
  // Both members must be numbers. Physical values are divided by the scale and then truncated
  // toward zero, so Physical {width: 1601, height: 900} at scale 2 gives 800 by 450.
  auto read = [&](const Json& o, bool physical) -> std::optional<std::pair<int, int>> {
    if (!o.is_object() || !o.contains(a) || !o.contains(b) || !o[a].is_number() || !o[b].is_number())
      return std::nullopt;
    double x = o[a].get<double>(), y = o[b].get<double>();
    if (physical) x /= scale, y /= scale;
    return std::pair{static_cast<int>(x), static_cast<int>(y)};
  };
  // The plain form {width, height} or {x, y} is tried before any `value` wrapper.
  if (auto v = read(args, false)) return v;
  if (!args.is_object() || !args.contains("value")) return std::nullopt;
  const Json& value = args["value"];
  if (value.is_object()) {
    if (value.contains("Logical")) return read(value["Logical"], false);
    if (value.contains("Physical")) return read(value["Physical"], true);
    // The form {value: {type: "Physical", width, height}} is read as physical; any other or
    // missing type is read as logical.
    return read(value, value.value("type", std::string()) == "Physical");
  }
  return std::nullopt;
}

// A string `label` argument addresses the named window through get_window. Otherwise the command
// acts on the calling window.
std::shared_ptr<Window> target_window(App& app, const Invoke& call) {
  if (call.args.is_object() && call.args.contains("label") && call.args["label"].is_string())
    return app.get_window(call.args["label"].get<std::string>());
  return call.window;
}

// Returns false only for an unknown name, so the caller can report the command as not found.
// Queries answer and return early; actions fall through to the shared null answer at the end. A
// missing target window is rejected as handled.
bool window_command(App& app, std::string_view name, Invoke& call) {
  auto& r = *call.responder;
  auto target = target_window(app, call);
  GtkWindow* w = target ? gi::window_of(*target) : nullptr;
  if (!w) {
    r.reject("window not found");
    return true;
  }
  // The factor converts GTK's logical sizes and positions into the physical pixels the answers
  // use.
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  // Without a realized GdkWindow the frame stays a zero rectangle.
  auto frame = [&] {
    GdkRectangle rect{};
    if (gdk) gdk_window_get_frame_extents(gdk, &rect);
    return rect;
  };

  if (name == "minimize") {
    gtk_window_iconify(w);
  } else if (name == "toggle_maximize" || name == "internal_toggle_maximize") {
    if (gi::is_maximized(*target)) gtk_window_unmaximize(w);
    else gtk_window_maximize(w);
  } else if (name == "close") {
    // Answer first: a close that goes through may destroy the page.
    r.resolve(nullptr);
    gi::close(*target);
    return true;
  } else if (name == "hide") {
    gi::hide(*target);
  } else if (name == "show") {
    gtk_widget_show(GTK_WIDGET(w));
  } else if (name == "start_dragging") {
    gi::start_dragging(*target);
  } else if (name == "start_resize_dragging") {
    std::string dir = call.args.is_object() && call.args.contains("value") && call.args["value"].is_string()
                          ? call.args["value"].get<std::string>()
                          : std::string();
    if (!gi::start_resize_dragging(*target, dir)) {
      r.reject("invalid resize direction: " + dir);
      return true;
    }
  } else if (name == "is_maximized") {
    r.resolve(gi::is_maximized(*target));
    return true;
  } else if (name == "is_minimized") {
    r.resolve(gi::is_minimized(*target));
    return true;
  } else if (name == "is_fullscreen") {
    r.resolve(gi::is_fullscreen(*target));
    return true;
  } else if (name == "is_focused") {
    r.resolve(gi::is_focused(*target));
    return true;
  } else if (name == "is_visible") {
    r.resolve(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w))));
    return true;
  } else if (name == "is_decorated") {
    r.resolve(static_cast<bool>(gtk_window_get_decorated(w)));
    return true;
  } else if (name == "is_resizable") {
    r.resolve(static_cast<bool>(gtk_window_get_resizable(w)));
    return true;
  } else if (name == "is_maximizable" || name == "is_minimizable" || name == "is_closable" ||
             name == "is_enabled") {
    // These four queries answer true unconditionally, and is_always_on_top below answers false
    // unconditionally.
    r.resolve(true);
    return true;
  } else if (name == "is_always_on_top") {
    r.resolve(false);
    return true;
  } else if (name == "inner_size") {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    // An 800x600 logical window at scale 2 answers 1600x1200.
    r.resolve(size_json(width * scale, height * scale));
    return true;
  } else if (name == "outer_size") {
    GdkRectangle rect = frame();
    // When no GdkWindow exists, the outer size falls back to the inner size.
    if (!gdk) gtk_window_get_size(w, &rect.width, &rect.height);
    r.resolve(size_json(rect.width * scale, rect.height * scale));
    return true;
  } else if (name == "inner_position") {
    int x = 0, y = 0;
    // When the window is not realized, the position stays at 0,0.
    if (gdk) gdk_window_get_origin(gdk, &x, &y);
    r.resolve(position_json(x * scale, y * scale));
    return true;
  } else if (name == "outer_position") {
    GdkRectangle rect = frame();
    r.resolve(position_json(rect.x * scale, rect.y * scale));
    return true;
  } else if (name == "scale_factor") {
    r.resolve(scale);
    return true;
  } else if (name == "current_monitor") {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    // An unrealized window has no monitor and answers null.
    r.resolve(gdk ? monitor_json(gdk_display_get_monitor_at_window(display, gdk)) : Json(nullptr));
    return true;
  } else if (name == "primary_monitor") {
    r.resolve(monitor_json(gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(w)))));
    return true;
  } else if (name == "available_monitors") {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    Json list = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    r.resolve(std::move(list));
    return true;
  } else if (name == "set_size") {
    auto size = pair_arg(call.args, "width", "height", scale);
    // A missing size, a zero or negative size, or a physical size that truncates to 0 (1 at scale
    // 2) is rejected.
    if (!size || size->first <= 0 || size->second <= 0) {
      r.reject("invalid args for command set_size: a size {width, height} is required");
      return true;
    }
    gtk_window_resize(w, size->first, size->second);
  } else if (name == "set_position") {
    auto pos = pair_arg(call.args, "x", "y", scale);
    if (!pos) {
      r.reject("invalid args for command set_position: a position {x, y} is required");
      return true;
    }
    // The position is not range-checked, so negative coordinates reach gtk_window_move.
    gtk_window_move(w, pos->first, pos->second);
  } else if (name == "theme") {
    auto theme = target->theme();
    // A window whose theme cannot be read answers null.
    r.resolve(theme ? Json(*theme == Theme::dark ? "dark" : "light") : Json(nullptr));
    return true;
  } else if (name == "title") {
    const char* title = gtk_window_get_title(w);
    r.resolve(title ? title : "");
    return true;
  } else if (name == "get_all_windows") {
    r.resolve(gi::window_labels(app));
    return true;
  } else {
    return false;
  }
  r.resolve(nullptr);
  return true;
}

// The event name is checked before the command name is matched. Every branch except an unknown
// name answers the call and returns true.
bool event_command(App& app, std::string_view name, Invoke& call) {
  auto& r = *call.responder;
  const Json& a = call.args;
  auto event_name = [&]() -> std::optional<std::string> {
    if (!a.is_object() || !a.contains("event") || !a["event"].is_string() || a["event"].get<std::string>().empty())
      return std::nullopt;
    return a["event"].get<std::string>();
  };
  auto event = event_name();
  if (!event) {
    r.reject("invalid args for command " + std::string(name) + ": an event name is required");
    return true;
  }
  auto payload = [&] {
    // The payload is written compactly and invalid UTF-8 is replaced instead of throwing. A
    // missing payload is sent as the text "null".
    return a.contains("payload") ? a["payload"].dump(-1, ' ', false, Json::error_handler_t::replace)
                                 : std::string("null");
  };
  if (name == "listen") {
    // The handler id is the integer the page chose; it is the key by which the page later delivers
    // or unsubscribes.
    if (!a.contains("handler") || !a["handler"].is_number_integer()) {
      r.reject("invalid args for command listen: a handler id is required");
      return true;
    }
    r.resolve(gi::listen(*call.window, *event, a["handler"].get<long>()));
  } else if (name == "unlisten") {
    // Unlisten always answers null, even without a usable id.
    if (a.contains("id") && a["id"].is_number_integer()) gi::unlisten(*call.window, *event, a["id"].get<long>());
    r.resolve(nullptr);
  } else if (name == "emit") {
    app.emit(*event, payload());
    r.resolve(nullptr);
  } else if (name == "emit_to") {
    std::string label;
    // The target may be a label string or an object with a label; anything else leaves the label
    // empty.
    if (a.contains("target") && a["target"].is_string()) label = a["target"].get<std::string>();
    else if (a.contains("target") && a["target"].is_object()) label = a["target"].value("label", std::string());
    // An unknown target window means nothing is sent, but the call still succeeds.
    if (auto w = app.get_window(label)) gi::emit_to(*w, *event, payload());
    r.resolve(nullptr);
  } else {
    return false;
  }
  return true;
}

bool app_command(App& app, std::string_view name, Invoke& call) {
  // The version, name and identifier come from the application's context identity.
  const Identity& id = gi::context_of(app).identity;
  if (name == "version") call.responder->resolve(id.version);
  else if (name == "name") call.responder->resolve(id.product_name);
  else if (name == "identifier") call.responder->resolve(id.identifier);
  else return false;
  return true;
}

// Whether the tray icon is shown at this moment: a page asks before it closes its window to the
// tray, since hosts come and go while it runs.
bool tray_command(App& app, std::string_view name, Invoke& call) {
  // Only host_present is known in this group; other names fall through as not found.
  if (name != "host_present") return false;
  call.responder->resolve(app.tray_icon_shown());
  return true;
}

bool webview_command(App&, std::string_view name, Invoke& call) {
  if (name == "get_all_webviews") {
    // Each window is reported as one web view carrying the window's own label.
    call.responder->resolve(Json::array({Json{{"label", call.window->label()}, {"windowLabel", call.window->label()}}}));
  } else if (name == "webview_size") {
    WebKitWebView* v = gi::web_view_of(*call.window);
    GtkAllocation a{};
    if (v) gtk_widget_get_allocation(GTK_WIDGET(v), &a);
    // Without a web view the allocation stays 0x0 and the scale is 1, so the answer is 0x0.
    const int s = v ? gtk_widget_get_scale_factor(GTK_WIDGET(v)) : 1;
    call.responder->resolve(size_json(a.width * s, a.height * s));
  } else if (name == "webview_position") {
    // The web view is reported at the window's origin.
    call.responder->resolve(position_json(0, 0));
  } else {
    return false;
  }
  return true;
}

// On each click it walks up from the target to the nearest anchor. Only http(s), mailto and tel
// links that open in "_blank" are sent to the shell's open command, and their default navigation
// is prevented. SVG anchors hold href and target as objects with a `baseVal` string, which `text`
// unwraps. The listener is installed right away if the DOM is ready, otherwise on
// DOMContentLoaded.
constexpr const char* kOpenerScript = R"JS((() => {
  const install = () => {
    document.body.addEventListener("click", (event) => {
      let el = event.target;
      while (el && !(el.tagName && el.tagName.toLowerCase() === "a")) el = el.parentElement;
      if (!el) return;
      const text = (v) => (typeof v === "string" ? v : v && typeof v.baseVal === "string" ? v.baseVal : "");
      const href = text(el.href);
      if (href && /^(https?:\/\/|mailto:|tel:)/.test(href) && text(el.target) === "_blank") {
        window.__TWK_IPC__.invoke("plugin:shell|open", { path: href }).catch(() => {});
        event.preventDefault();
      }
    });
  };
  if (document.readyState === "complete" || document.readyState === "interactive") install();
  else document.addEventListener("DOMContentLoaded", install);
})();)JS";

}  // namespace

// False means the group or the name is unknown to the shell, so the call is not handled here.
bool handle_shell_command(App& app, std::string_view group, std::string_view name, Invoke& call) {
  if (group == "window") return window_command(app, name, call);
  if (group == "event") return event_command(app, name, call);
  if (group == "app") return app_command(app, name, call);
  if (group == "webview") return webview_command(app, name, call);
  if (group == "tray") return tray_command(app, name, call);
  return false;
}

Plugin shell_plugin() {
  Plugin p;
  p.name = "shell";
  p.page_script = kOpenerScript;
  // Returns false for any name but "open"; every bad argument is answered with a rejection and
  // counts as handled.
  p.handle = [](App&, std::string_view name, Invoke& call) {
    if (name != "open") return false;
    const Json& a = call.args;
    if (!a.is_object() || !a.contains("path") || !a["path"].is_string()) {
      call.responder->reject("invalid args `path` for command open: a text is required");
      return true;
    }
    std::string url = a["path"].get<std::string>();
    // Only web, mail and telephone addresses go to the system's handlers; never files or programs.
    if (!gi::openable(url)) {
      call.responder->reject("not allowed to open this address: " + url);
      return true;
    }
    // The responder is held by the callback, so the answer is given only after the asynchronous
    // launch reports its outcome.
    gi::open_with_default_handler(url, [responder = call.responder](std::optional<std::string> failure) {
      if (failure) responder->reject(std::move(*failure));
      else responder->resolve(nullptr);
    });
    return true;
  };
  return p;
}

}  // namespace twk::shell
