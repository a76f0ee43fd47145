// Another X client to drag a web link from, as from a browser's address bar: a small window whose
// whole area is a drag source offering one address as text/uri-list, text/x-moz-url and
// text/plain.
//   drag_source URL [ACTIONS]   (ACTIONS: letters c, m, l for copy, move, link; default "cml")
// Prints "ready X Y W H" (the window's frame on the screen) once it is mapped and placed, then one
// line for each part of a drag: "begin", "get TARGET", "end ACTION" (the action the drop took, or
// "none"). Ends on SIGTERM or when its window is closed.
#include <gtk/gtk.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string g_url;

enum Target : guint { kUriList, kMozUrl, kText };

void say(const char* format, ...) G_GNUC_PRINTF(1, 2);
void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint, gpointer) {
  switch (info) {
    case kUriList: {
      const gchar* uris[] = {g_url.c_str(), nullptr};
      gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
      say("get text/uri-list");
      break;
    }
    case kMozUrl: {
      // UTF-16: the address, a newline, the title.
      std::string text = g_url + "\n" + g_url;
      glong written = 0;
      gunichar2* utf16 = g_utf8_to_utf16(text.c_str(), -1, nullptr, &written, nullptr);
      gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                             reinterpret_cast<const guchar*>(utf16), static_cast<gint>(written * 2));
      g_free(utf16);
      say("get text/x-moz-url");
      break;
    }
    default:
      gtk_selection_data_set_text(data, g_url.c_str(), -1);
      say("get text/plain");
      break;
  }
}

const char* action_name(GdkDragAction a) {
  if (a & GDK_ACTION_COPY) return "copy";
  if (a & GDK_ACTION_MOVE) return "move";
  if (a & GDK_ACTION_LINK) return "link";
  return "none";
}

gboolean report_ready(GtkWidget* window, GdkEvent*, gpointer) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk) return FALSE;
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  say("ready %d %d %d %d", x, y, gtk_widget_get_allocated_width(window), gtk_widget_get_allocated_height(window));
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: drag_source URL [ACTIONS]\n");
    return 2;
  }
  g_url = argv[1];
  const char* letters = argc > 2 ? argv[2] : "cml";
  int actions = 0;
  if (std::strchr(letters, 'c')) actions |= GDK_ACTION_COPY;
  if (std::strchr(letters, 'm')) actions |= GDK_ACTION_MOVE;
  if (std::strchr(letters, 'l')) actions |= GDK_ACTION_LINK;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 80);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new(g_url.c_str()));
  gtk_container_add(GTK_CONTAINER(window), box);

  static const GtkTargetEntry kTargets[] = {
      {const_cast<gchar*>("text/uri-list"), 0, kUriList},
      {const_cast<gchar*>("text/x-moz-url"), 0, kMozUrl},
      {const_cast<gchar*>("UTF8_STRING"), 0, kText},
      {const_cast<gchar*>("text/plain;charset=utf-8"), 0, kText},
      {const_cast<gchar*>("text/plain"), 0, kText},
  };
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, kTargets, G_N_ELEMENTS(kTargets), GdkDragAction(actions));
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  g_signal_connect(box, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) { say("begin"); }),
                   nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gpointer) {
                     say("end %s", action_name(gdk_drag_context_get_selected_action(c)));
                   }),
                   nullptr);
  g_signal_connect(box, "drag-failed",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult result, gpointer) -> gboolean {
                     say("failed %d", static_cast<int>(result));
                     return TRUE;  // no animation back to the source
                   }),
                   nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(report_ready), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
