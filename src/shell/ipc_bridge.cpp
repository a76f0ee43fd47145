// The IPC bridge between a page and the shell: the page-side object that posts calls on the
// window's message channel, the answers and events that go back to the page as script calls, and
// the subscriptions of each window's page.
#include <cstdio>
#include <random>

#include "shell/gtk_app.hpp"

namespace twk::shell::gtk_internal {

namespace {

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

}  // namespace

std::string random_token() {
  std::random_device rd;
  char buf[33];
  for (int i = 0; i < 4; ++i) std::snprintf(buf + i * 8, 9, "%08x", static_cast<unsigned>(rd()));
  return buf;
}

std::string ipc_page_script(const std::string& token) {
  std::string script(kIpcScript);
  script.replace(script.find("%TOKEN%"), 7, token);
  return script;
}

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

// ---- The window's side

void GtkWindowImpl::on_message(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  JSCValue* value = webkit_javascript_result_get_js_value(r);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::string message(text ? text : "");
  g_free(text);
  w->app_.dispatch(w->shared_from_this(), message);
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

}  // namespace twk::shell::gtk_internal
