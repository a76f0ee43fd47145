// Driving the window through WebKitWebDriver (only when TARNWICK_WEBDRIVER=1 allows it) and the
// start-up probe of the benchmark (TARNWICK_STARTUP_PROBE=1).
#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "shell/gtk_app.hpp"

namespace twk::shell::gtk_internal {

namespace {

// For the start-up benchmark: reports the first frame drawn after the document was parsed.
constexpr std::string_view kProbeScript = R"JS(document.addEventListener("DOMContentLoaded", () =>
  requestAnimationFrame(() => requestAnimationFrame(() =>
    window.webkit.messageHandlers.twkprobe.postMessage("painted")))); )JS";

// Runs when the probe script posts its message. It prints the wall-clock time in nanoseconds since
// the epoch after "first-paint". stdout is flushed first because _exit skips stdio flushing and
// atexit handlers; the process then ends with status 0.
void on_probe(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::printf("first-paint %lld\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
  std::fflush(stdout);
  _exit(0);
}

// ---- Driving the window through WebKitWebDriver

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer self) {
  // A WebDriver session always gets the web view of the window labelled "main", or null once that
  // window is gone.
  auto w = static_cast<GtkApp*>(self)->window_impl("main");
  return w ? w->web_view() : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->context().identity.binary_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Parts that are missing stay 0: "1.4" gives 1.4.0, and a version that does not start with
  // digits gives 0.0.0.
  std::sscanf(app->context().identity.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The handler is connected on each new session, because create-web-view is a signal of the
  // session and not of the web context.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), self);
}

}  // namespace

void enable_automation(WebKitWebContext* web_context, GtkApp* app) {
  webkit_web_context_set_automation_allowed(web_context, TRUE);
  g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), app);
}

void add_startup_probe(WebKitUserContentManager* content) {
  // The script is injected into the top frame only, at document start, so its DOMContentLoaded
  // listener exists before parsing ends. Its two nested animation-frame callbacks wait for a frame
  // drawn after that event.
  WebKitUserScript* s = webkit_user_script_new(std::string(kProbeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, s);
  webkit_user_script_unref(s);
  // The signal detail must equal the name registered on the next line. Registering that name is
  // also what gives the page window.webkit.messageHandlers.twkprobe.
  g_signal_connect(content, "script-message-received::twkprobe", G_CALLBACK(on_probe), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "twkprobe");
}

}  // namespace twk::shell::gtk_internal
