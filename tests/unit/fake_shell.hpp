#pragma once
// A stand-in for the desktop shell: an application handle whose runtime is a real thread pool and
// whose "main thread" is a thread of its own, windows and responders that record what is asked of
// them. Events, clipboard writes, tray changes and exit requests are recorded in order.
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "services/event_sink.hpp"
#include "shell/shell.hpp"

namespace twk::testing {

// A window whose operations succeed unless told to fail, recording each call as text, for
// example "set_theme dark" or "set_background_color 31,36,55,255".
class FakeWindow : public shell::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  Status show() override { return record("show"); }
  Status hide() override { return record("hide"); }
  Status set_focus() override { return record("set_focus"); }
  Status minimize() override { return record("minimize"); }
  Status unminimize() override { return record("unminimize"); }
  Result<bool> is_fullscreen() override {
    if (Status st = record("is_fullscreen"); !st) return fail(st.error());
    std::lock_guard lock(mutex_);
    return fullscreen_;
  }
  Status set_decorations(bool on) override {
    return record(std::string("set_decorations ") + (on ? "on" : "off"));
  }
  Status set_shadow(bool on) override {
    return record(std::string("set_shadow ") + (on ? "on" : "off"));
  }
  Result<shell::Theme> theme() override {
    if (Status st = record("theme"); !st) return fail(st.error());
    std::lock_guard lock(mutex_);
    return theme_;
  }
  Status set_theme(shell::Theme theme) override {
    return record(std::string("set_theme ") + (theme == shell::Theme::dark ? "dark" : "light"));
  }
  Status set_background_color(shell::Rgba c) override {
    return record("set_background_color " + rgba_text(c));
  }
  Status set_webview_background_color(shell::Rgba c) override {
    return record("set_webview_background_color " + rgba_text(c));
  }

  // ---- test controls

  // Calls whose text starts with `operation` (the operation's name) fail with `message`.
  void fail_on(std::string operation, std::string message) {
    std::lock_guard lock(mutex_);
    failures_[std::move(operation)] = std::move(message);
  }
  void set_system_theme(shell::Theme theme) {
    std::lock_guard lock(mutex_);
    theme_ = theme;
  }
  void set_fullscreen(bool on) {
    std::lock_guard lock(mutex_);
    fullscreen_ = on;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  static std::string rgba_text(shell::Rgba c) {
    return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + "," +
           std::to_string(c.a);
  }

 private:
  Status record(std::string call) {
    std::lock_guard lock(mutex_);
    const std::string operation = call.substr(0, call.find(' '));
    calls_.push_back(std::move(call));
    if (auto it = failures_.find(operation); it != failures_.end()) return fail(it->second);
    return {};
  }

  const std::string label_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> failures_;
  shell::Theme theme_ = shell::Theme::light;
  bool fullscreen_ = false;
};

// One call's answer as the page would receive it.
struct Answer {
  bool ok = false;
  shell::Json value;              // the result when ok
  std::string error;              // the error text otherwise
  std::size_t events_before = 0;  // events the application had emitted when the answer came
};

// Keeps the first answer and counts every one (a call must be answered exactly once).
class FakeResponder : public shell::Responder {
 public:
  explicit FakeResponder(std::function<std::size_t()> event_count)
      : event_count_(std::move(event_count)) {}

  void resolve(shell::Json value) override { store({true, std::move(value), {}, event_count_()}); }
  void reject(std::string message) override {
    store({false, {}, std::move(message), event_count_()});
  }

  // The answer, once it came within `limit`.
  std::optional<Answer> wait(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return answer_.has_value(); });
    return answer_;
  }
  int answers() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  void store(Answer a) {
    std::lock_guard lock(mutex_);
    if (count_++ == 0) answer_ = std::move(a);
    changed_.notify_all();
  }

  std::function<std::size_t()> event_count_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<Answer> answer_;
  int count_ = 0;
};

namespace detail {

// The runtime of the fake application: a base class listed before shell::App, so that it outlives
// the managed states (stop senders close channels that belong to the runtime).
struct FakeRuntime {
  // Pending work can be destroyed early (with the shares of the application it holds), while the
  // services stay until the runtime itself goes.
  struct Pool : asio::thread_pool {
    using asio::thread_pool::thread_pool;
    void drop_pending() { shutdown(); }
  };
  struct Context : asio::io_context {
    void drop_pending() { shutdown(); }
  };

  explicit FakeRuntime(std::size_t workers) : pool_(workers) {}

  Pool pool_;
  Context main_;
};

}  // namespace detail

class FakeApp : private detail::FakeRuntime, public shell::App {
 public:
  // Use create(): the application handle is always shared.
  explicit FakeApp(std::size_t workers)
      : detail::FakeRuntime(workers), main_work_(main_.get_executor()) {
    main_thread_ = std::thread([this] { main_.run(); });
  }
  static std::shared_ptr<FakeApp> create(std::size_t workers = 4) {
    return std::make_shared<FakeApp>(workers);
  }
  ~FakeApp() override { shutdown(); }

  // Ends the main thread and the runtime and destroys the tasks still there, with the shares of
  // this handle they hold. Call it before the last share of the handle goes.
  void shutdown() {
    if (!main_thread_.joinable()) return;
    main_work_.reset();
    main_.stop();
    main_thread_.join();
    pool_.stop();
    pool_.join();
    pool_.drop_pending();
    main_.drop_pending();
  }

  // ---- shell::App

  void emit(std::string_view event, std::string_view json) override {
    {
      std::lock_guard lock(mutex_);
      journal_.push_back("emit " + std::string(event));
    }
    events.emit(event, json);
  }
  Executor runtime() override { return pool_.get_executor(); }
  void run_on_main_thread(std::function<void()> fn) override { asio::post(main_, std::move(fn)); }
  std::shared_ptr<shell::Window> get_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  Status clipboard_write_text(std::string_view text) override {
    std::lock_guard lock(mutex_);
    journal_.push_back("clipboard_write_text");
    if (clipboard_failure_) return fail(*clipboard_failure_);
    clipboard_ = std::string(text);
    return {};
  }
  Status add_tray_icon(shell::TrayIconSetup setup) override {
    std::lock_guard lock(mutex_);
    journal_.push_back("add_tray_icon " + setup.id);
    trays_.push_back(std::move(setup));
    return {};
  }
  bool remove_tray_icon(std::string_view id) override {
    note("remove_tray_icon " + std::string(id));
    std::lock_guard lock(mutex_);
    return std::erase_if(trays_, [&](const shell::TrayIconSetup& t) { return t.id == id; }) > 0;
  }
  bool tray_icon_shown() override { return tray_icon; }
  void exit(int code) override { note("exit " + std::to_string(code)); }

  // ---- test controls and records

  RecordingEventSink events;
  std::atomic<bool> tray_icon{true};

  std::shared_ptr<FakeWindow> add_window(std::string label) {
    auto w = std::make_shared<FakeWindow>(label);
    std::lock_guard lock(mutex_);
    windows_[std::move(label)] = w;
    return w;
  }
  void fail_clipboard(std::string message) {
    std::lock_guard lock(mutex_);
    clipboard_failure_ = std::move(message);
  }
  std::optional<std::string> clipboard() const {
    std::lock_guard lock(mutex_);
    return clipboard_;
  }
  std::vector<std::string> tray_ids() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& t : trays_) ids.push_back(t.id);
    return ids;
  }
  // Emits, clipboard writes, tray changes and exit requests, in the order they happened.
  std::vector<std::string> journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
  }
  // Called with each journal entry of a tray removal or an exit request as it happens, so a test
  // can look at the state at that moment.
  void on_note(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  // Runs `fn` on the main thread and waits for it.
  template <class F>
  auto on_main(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    asio::post(main_, [&task] { task(); });
    return result.get();
  }

  std::shared_ptr<FakeResponder> responder() {
    return std::make_shared<FakeResponder>([this] { return events.events().size(); });
  }

 private:
  void note(std::string entry) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mutex_);
      journal_.push_back(entry);
      hook = hook_;
    }
    if (hook) hook(entry);
  }

  asio::executor_work_guard<asio::io_context::executor_type> main_work_;
  std::thread main_thread_;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::optional<std::string> clipboard_;
  std::optional<std::string> clipboard_failure_;
  std::vector<shell::TrayIconSetup> trays_;
  std::vector<std::string> journal_;
  std::function<void(const std::string&)> hook_;
};

}  // namespace twk::testing
