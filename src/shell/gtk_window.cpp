// A window of the application over GTK3 and WebKitGTK: a top-level without a frame of its own, the
// web view with the application's page and the bands along its edges that resize it.
#include <cstdio>
#include <cstdlib>

#include "shell/app_icon.hpp"
#include "shell/gtk_app.hpp"
#include "shell/gtk_internal.hpp"

namespace twk::shell::gtk_internal {

namespace {

// Files and links dropped on the page are taken by the window, so a drop never replaces the page;
// text dropped into a text field that can be edited is still inserted there. Other inputs take no
// drop: a number field would take a link's text in, show it beside its number and lose its value.
// WebKit asks the element under the pointer with dragenter alone when the pointer has just reached
// it, so all three events are taken.
constexpr std::string_view kDropScript = R"JS((() => {
  const textTypes = new Set(["text", "search", "url", "tel", "email", "password"]);
  const takesText = (el) => {
    const field = el && el.closest && el.closest('input, textarea, [contenteditable]:not([contenteditable="false"])');
    if (!field) return false;
    if (field.tagName === "INPUT" && !textTypes.has(field.type)) return false;
    return !(field.disabled || field.readOnly);
  };
  for (const type of ["dragenter", "dragover", "drop"])
    window.addEventListener(type, (event) => { if (!takesText(event.target)) event.preventDefault(); });
})();)JS";

// The band along the frameless window's edges that resizes it, and the corners' size.
constexpr int kResizeBorder = 5;
constexpr int kResizeCorner = 12;

// A web process that ends is restarted with the application's page, at most this many times per
// minute; after that the next start waits for the minute to pass.
constexpr std::size_t kReloadsPerMinute = 3;

// How long a window hidden to the tray waits for its tray icon to be shown again after it went
// (a panel that restarts shows its icons again within a few seconds), before it comes back
// minimised.
constexpr guint kTrayHostGraceMs = 5000;

}  // namespace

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
  const std::string ipc = ipc_page_script(app_.token());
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
  if (app_.startup_probe) add_startup_probe(content);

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
  g_signal_connect(window_, "show", G_CALLBACK(on_show), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_web_close), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect_after(view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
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
  w->stop_tray_grace();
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

void GtkWindowImpl::on_web_close(WebKitWebView*, gpointer self) { static_cast<GtkWindowImpl*>(self)->close(); }

gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                         gpointer self) {
  // Pages never open windows of their own; links for the system browser go through the opener.
  if (t == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  // The window shows the application and nothing else: a navigation away from its origin (a
  // link without a target, a script, a dropped file or link) is refused, and web, mail and
  // telephone addresses go to the system's handlers instead, like links for a new window. A
  // dropped address is not a request to open it anywhere: what a drop starts goes nowhere.
  if (t == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (is_app_uri(uri)) return FALSE;
    std::string target = uri ? uri : "";
    webkit_policy_decision_ignore(d);
    if (!static_cast<GtkWindowImpl*>(self)->drop_landed_ && openable(target))
      open_with_default_handler(target, nullptr);
    return TRUE;
  }
  return FALSE;
}

// WebKit loads an address dropped where the page does not take the drop (the page script above
// takes drops everywhere but in text fields; this holds whatever the page does). A drop counts
// as landed from the moment it reaches the view until a script evaluated after WebKit handed the
// drop to the web process has come back: by then any navigation the drop started has been
// decided, since the web process answers in order.
gboolean GtkWindowImpl::on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  w->drop_landed_ = true;
  // This handler runs before WebKit's own; the round trip starts once that one has run.
  auto* weak = new std::weak_ptr<GtkWindowImpl>(w->shared_from_this());
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        if (auto w = static_cast<std::weak_ptr<GtkWindowImpl>*>(data)->lock()) w->follow_drop();
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<GtkWindowImpl>*>(data); });
  return FALSE;
}

// The data of a landed drop may come after the drop itself; WebKit hands the drop over then.
void GtkWindowImpl::on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint,
                                          guint, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (w->drop_landed_) w->follow_drop();
}

void GtkWindowImpl::follow_drop() {
  if (!view_) return;
  ++drop_checks_;
  webkit_web_view_evaluate_javascript(
      view_, "0", -1, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::weak_ptr<GtkWindowImpl>> weak(static_cast<std::weak_ptr<GtkWindowImpl>*>(data));
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
          g_object_unref(value);
        g_clear_error(&error);
        auto w = weak->lock();
        if (!w || w->drop_checks_ == 0) return;
        if (--w->drop_checks_ == 0) w->drop_landed_ = false;
      },
      new std::weak_ptr<GtkWindowImpl>(weak_from_this()));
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
    hide_or_minimize();
    return {};
  });
}

// A hidden window comes back only through the tray icon. Where no host shows the icon at this
// moment nothing could show the window again (it leaves the taskbar and the window manager's
// list), so it goes to the taskbar instead. Every hide of a window (a task of the desktop code,
// the page's hide command) comes here; an icon that goes later is seen by tray_icon_shown_changed.
void GtkWindowImpl::hide_or_minimize() {
  if (!window_) return;
  if (tray_icon_shown()) {
    gtk_widget_hide(GTK_WIDGET(window_));
    hidden_to_tray_ = true;
  } else {
    show_minimized();
  }
}

// Minimised, and mapped when it was hidden: in the taskbar and the window manager's list.
void GtkWindowImpl::show_minimized() {
  stop_tray_grace();
  gtk_window_iconify(window_);
  if (!gtk_widget_get_visible(GTK_WIDGET(window_))) gtk_widget_show(GTK_WIDGET(window_));
}

void GtkWindowImpl::stop_tray_grace() {
  if (tray_grace_timer_) g_source_remove(std::exchange(tray_grace_timer_, 0));
}

// Shown again, whichever way: no longer waiting for the tray.
void GtkWindowImpl::on_show(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  w->hidden_to_tray_ = false;
  w->stop_tray_grace();
}

void GtkWindowImpl::tray_icon_shown_changed(bool shown) {
  deliver_event("twk://tray-host", shown ? "true" : "false");
  if (!window_ || !hidden_to_tray_) return;
  if (shown) {
    stop_tray_grace();
    return;
  }
  if (tray_grace_timer_) return;
  tray_grace_timer_ = g_timeout_add(kTrayHostGraceMs, +[](gpointer self) -> gboolean {
    auto* w = static_cast<GtkWindowImpl*>(self);
    w->tray_grace_timer_ = 0;
    if (w->window_ && w->hidden_to_tray_ && !tray_icon_shown()) w->show_minimized();
    return G_SOURCE_REMOVE;
  }, this);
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

}  // namespace twk::shell::gtk_internal
