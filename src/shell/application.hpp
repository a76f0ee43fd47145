#pragma once
// Building and running the desktop application: the constant application context (identity, the
// window list, the permission set, the embedded assets), the builder that collects managed state,
// the handlers and the setup hook, and the event loop. Like shell.hpp this header is free of GTK;
// the implementation is in src/shell/*.cpp.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/assets.hpp"
#include "shell/shell.hpp"

namespace twk::shell {

struct Identity {
  std::string product_name;  // window title, tray tooltip
  std::string binary_name;
  std::string version;
  std::string identifier;  // reverse-domain form
  std::string package_name;
  std::vector<std::string> authors;
  std::string description;
};

struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string url = "index.html";  // relative to the embedded assets
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;  // 0: no limit
  bool center = false;
  bool decorations = true;
  bool resizable = true;
  bool visible = true;
  bool focus = true;
  Rgba background{255, 255, 255, 255};
};

// Which of the shell's own commands ("GROUP|NAME", as in "plugin:window|close") the pages of which
// windows may call. Granted only to pages of the application's own origin.
class PermissionSet {
 public:
  // From the JSON of bundle/permissions.json.
  static Result<PermissionSet> parse(std::string_view json);
  bool allows(std::string_view window_label, bool app_origin, std::string_view group,
              std::string_view name) const;
  std::size_t size() const { return commands_.size(); }

 private:
  std::set<std::string, std::less<>> windows_;
  std::set<std::string, std::less<>> commands_;  // "group|name"
  bool remote_ = false;
};

struct Context {
  Identity identity;
  std::vector<WindowConfig> windows;
  PermissionSet permissions;
  const AssetTable* assets = nullptr;
};

// Assembles the context from the bundle compiled into this build and the given asset table.
Result<Context> build_app_context(const AssetTable& assets);

// A named group of shell commands ("plugin:NAME|...") with a script for every page of the app.
struct Plugin {
  std::string name;
  std::string page_script;
  // Handles "plugin:NAME|command"; returns whether the command exists. Main thread.
  std::function<bool(App&, std::string_view command, Invoke& call)> handle;
};

// The URL opener: "plugin:shell|open {path}" hands http, https, mailto and tel addresses to the
// system's default handler; its page script sends clicks on such links with target "_blank" there.
Plugin shell_plugin();

class Application {
 public:
  virtual ~Application() = default;
  // Creates the windows, runs the setup hook, then the event loop until the application exits.
  // Returns the exit code: 0 after quit or when the last window closed, 101 when setup failed.
  virtual int run() = 0;
  virtual std::shared_ptr<App> app() = 0;
};

class Builder {
 public:
  Builder& plugin(Plugin p) {
    plugins_.push_back(std::move(p));
    return *this;
  }
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    states_.push_back([s = std::move(state)](App& app) mutable { app.manage<T>(std::move(s)); });
    return *this;
  }
  // Registers managed state through a function of its owner (called once, before anything runs).
  Builder& manage_with(std::function<void(App&)> register_states) {
    states_.push_back(std::move(register_states));
    return *this;
  }
  Builder& invoke_handler(InvokeHandler h) {
    invoke_ = std::move(h);
    return *this;
  }
  Builder& on_window_event(WindowEventHandler h) {
    window_event_ = std::move(h);
    return *this;
  }
  Builder& setup(SetupHook h) {
    setup_ = std::move(h);
    return *this;
  }

  // Opens the display and creates the worker runtime; the error says why it could not.
  Result<std::unique_ptr<Application>> build(Context context);

 private:
  std::vector<Plugin> plugins_;
  std::vector<std::function<void(App&)>> states_;
  InvokeHandler invoke_;
  WindowEventHandler window_event_;
  SetupHook setup_;
};

}  // namespace twk::shell
