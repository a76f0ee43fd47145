/* The floor for the desktop start-up benchmark: the least a GTK 3 + WebKitGTK 4.1 program does to
 * show a page from a custom scheme. Serves the files of a folder as twk://localhost/..., reports
 * the first frame drawn after the document was parsed ("first-paint <ns since the epoch>") and
 * exits.   min_webview <web folder> */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

/* The web folder from the single command-line argument; main sets it before the page is loaded,
   and serve joins every request path onto it. */
static const char *root;

/* Only the text after the last dot of the whole path counts: "app.min.js" gives ".js" and so
   text/javascript, while a path without a dot or with an unlisted ending gets
   application/octet-stream. */
static const char *type_of(const char *path) {
  const char *dot = strrchr(path, '.');
  if (!dot) return "application/octet-stream";
  if (!strcmp(dot, ".html")) return "text/html";
  if (!strcmp(dot, ".js")) return "text/javascript";
  if (!strcmp(dot, ".css")) return "text/css";
  if (!strcmp(dot, ".png")) return "image/png";
  if (!strcmp(dot, ".ttf")) return "font/ttf";
  if (!strcmp(dot, ".json")) return "application/json";
  return "application/octet-stream";
}

static void serve(WebKitURISchemeRequest *request, gpointer data) {
  (void)data;
  const char *path = webkit_uri_scheme_request_get_path(request);
  char *file = g_build_filename(root, (!path || !strcmp(path, "/")) ? "index.html" : path + 1, NULL);
  gchar *bytes = NULL;
  gsize size = 0;
  /* The whole file is read into memory, and any read failure goes back to the page as "not found". */
  if (!g_file_get_contents(file, &bytes, &size, NULL)) {
    GError *error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  } else {
    /* The stream frees the file's bytes with g_free when it is done, so this branch does not free
       them. */
    GInputStream *stream = g_memory_input_stream_new_from_data(bytes, (gssize)size, g_free);
    /* The type comes from the joined file name, so a request for "/" is served as text/html. */
    webkit_uri_scheme_request_finish(request, stream, (gint64)size, type_of(file));
    g_object_unref(stream);
  }
  g_free(file);
}

/* Message handler for the probe: prints the wall-clock time in nanoseconds, for example tv_sec 2
   and tv_nsec 5 give 2000000005, then ends the process. */
static void painted(WebKitUserContentManager *m, WebKitJavascriptResult *r, gpointer data) {
  (void)m, (void)r, (void)data;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  printf("first-paint %lld\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
  /* _exit skips stdio's own flushing, so without this a piped stdout would lose the line. */
  fflush(stdout);
  _exit(0);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: min_webview <web folder>\n");
    return 2;
  }
  root = argv[1];
  gtk_init(&argc, &argv);
  WebKitWebContext *context = webkit_web_context_get_default();
  /* The scheme is marked secure on the same context that gets the handler, and both happen before
     the view exists or loads anything. */
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "twk");
  webkit_web_context_register_uri_scheme(context, "twk", serve, NULL, NULL);

  WebKitUserContentManager *content = webkit_user_content_manager_new();
  /* At document start the probe waits for DOMContentLoaded and then two animation frames; the
     second callback runs only once a frame after parsing has been produced, and then it posts to
     the twkprobe handler. */
  WebKitUserScript *probe = webkit_user_script_new(
      "document.addEventListener('DOMContentLoaded', () => requestAnimationFrame(() => "
      "requestAnimationFrame(() => window.webkit.messageHandlers.twkprobe.postMessage('painted'))));",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(content, probe);
  webkit_user_script_unref(probe);
  /* The signal detail and the registered handler name must both match the name the script posts
     to. */
  g_signal_connect(content, "script-message-received::twkprobe", G_CALLBACK(painted), NULL);
  webkit_user_content_manager_register_script_message_handler(content, "twkprobe");

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 860, 640);
  /* The view is built with this context and content manager, because a view made without them
     would have neither the scheme nor the probe. */
  GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, NULL));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "twk://localhost/");
  gtk_widget_show_all(window);
  /* Closing the window ends the main loop; otherwise the process ends only through painted. */
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_main();
  return 0;
}
