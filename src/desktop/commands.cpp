#include "desktop/commands.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "desktop/app_state.hpp"
#include "desktop/log_slices.hpp"
#include "desktop/update_check.hpp"
#include "desktop/window_chrome.hpp"
#include "services/client_loop.hpp"
#include "services/client_refresh.hpp"
#include "services/config.hpp"
#include "services/hosts_file.hpp"
#include "services/http_service.hpp"
#include "services/landing_page.hpp"
#include "services/log_event.hpp"
#include "services/log_store.hpp"
#include "services/role_state.hpp"
#include "services/server_task.hpp"

namespace twk::desktop {
namespace {

using shell::Json;
using AppHandle = std::shared_ptr<shell::App>;

// A JSON text made elsewhere, which goes to the page as it is (a large result is then neither
// parsed nor written again on its way).
struct JsonText {
  std::string text;
};
using Reply = Result<std::variant<Json, JsonText>>;

Reply value(Json v) { return Reply(std::move(v)); }

// What an async command leaves to be done once its answer is on its way to the page.
using AfterAnswer = std::function<void()>;

// ---- Arguments

// What a value is, for the reason of an argument error.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean `" + v.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// Reads the arguments of one call by key; every failure names the key, the command and the reason.
class Args {
 public:
  Args(std::string_view command, const Json& args) : command_(command), args_(args) {}

  Result<std::string> text(std::string_view key) const {
    return read<std::string>(key, [](const Json& v) -> Result<std::string> {
      if (!v.is_string()) return fail(invalid_type(v, "a string"));
      return v.get<std::string>();
    });
  }
  Result<bool> flag(std::string_view key) const {
    return read<bool>(key, [](const Json& v) -> Result<bool> {
      if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
      return v.get<bool>();
    });
  }
  template <class T>
  Result<T> unsigned_number(std::string_view key, std::string_view type) const {
    return read<T>(key, [type](const Json& v) -> Result<T> {
      if (!v.is_number_integer()) return fail(invalid_type(v, type));
      const bool negative = !v.is_number_unsigned() && v.get<std::int64_t>() < 0;
      if (negative || v.get<std::uint64_t>() > std::numeric_limits<T>::max())
        return fail("invalid value: integer `" + v.dump() + "`, expected " + std::string(type));
      return static_cast<T>(v.get<std::uint64_t>());
    });
  }
  // An argument that may be left out (or given as null).
  template <class T>
  Result<std::optional<T>> optional_unsigned(std::string_view key, std::string_view type) const {
    if (!args_.is_object()) return std::optional<T>();
    const auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return std::optional<T>();
    auto v = unsigned_number<T>(key, type);
    if (!v) return fail(v.error());
    return std::optional<T>(*v);
  }
  Result<std::optional<std::string>> optional_text(std::string_view key) const {
    if (!args_.is_object()) return std::optional<std::string>();
    const auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return std::optional<std::string>();
    auto v = text(key);
    if (!v) return fail(v.error());
    return std::optional<std::string>(std::move(*v));
  }
  Result<AppConfig> config(std::string_view key) const {
    return read<AppConfig>(key,
                           [](const Json& v) { return AppConfig::from_json(nlohmann::json(v)); });
  }

 private:
  template <class T, class Decode>
  Result<T> read(std::string_view key, Decode decode) const {
    const Json* value = nullptr;
    if (args_.is_object()) {
      const auto it = args_.find(key);
      if (it != args_.end()) value = &*it;
    }
    Result<T> decoded =
        value ? decode(*value) : Result<T>(fail("missing field `" + std::string(key) + "`"));
    if (decoded) return decoded;
    return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                "`: " + decoded.error());
  }

  std::string_view command_;
  const Json& args_;
};

// Each decoded argument or, at the first that fails, the call's answer.
#define TWK_ARG(name, expr) \
  auto name = (expr);       \
  if (!name) co_return fail(name.error())
#define TWK_MAIN_ARG(name, expr) \
  auto name = (expr);            \
  if (!name) return fail(name.error())

Reply done(const Status& st) {
  if (!st) return fail(st.error());
  return value(nullptr);
}

// ---- Starting and stopping the two roles

// The first half of a start: fire whatever runs. False when the lock is poisoned.
template <class State>
bool stop_running(PoisonMutex<State>& state) {
  auto guard = state.lock();
  if (guard.poisoned()) return false;
  fire_stored_sender(guard->stop_sender);
  return true;
}

// The second half: store the new sender. A sender that another start stored meanwhile is dropped,
// which stops its task. False when the lock is poisoned (the new sender is then dropped too).
template <class State>
bool store_sender(PoisonMutex<State>& state, StopSender sender) {
  auto guard = state.lock();
  if (guard.poisoned()) return false;
  guard->stop_sender = std::move(sender);
  return true;
}

template <class State>
Reply stop_role(PoisonMutex<State>& state) {
  if (!stop_running(state)) return fail(kPoisonedLock);
  return value(nullptr);
}

asio::awaitable<Reply> start_client(AppHandle app, Json json, AfterAnswer&) {
  const Args args("start_client", json);
  TWK_ARG(url, args.text("url"));
  TWK_ARG(interval, args.unsigned_number<std::uint32_t>("interval", "u32"));
  auto& state = app->state<ClientStateLock>();
  if (!stop_running(state)) co_return fail(kPoisonedLock);

  if (Status refreshed = co_await fetch_and_update_hosts(*url); !refreshed)
    co_return fail(refreshed.error());
  emit_log(*app, kClientLogEvent, LogEvent::make("client.fetchSuccess", std::nullopt, "success"));

  auto [sender, receiver] = make_stop_channel(app->runtime());
  if (!store_sender(state, std::move(sender))) co_return fail(kPoisonedLock);
  asio::co_spawn(app->runtime(),
                 run_client_loop(app, std::move(*url), *interval, std::move(receiver)),
                 asio::detached);
  co_return value(nullptr);
}

asio::awaitable<Reply> start_server(AppHandle app, Json json, AfterAnswer& after) {
  const Args args("start_server", json);
  TWK_ARG(port, args.unsigned_number<std::uint16_t>("port", "u16"));
  TWK_ARG(interval, args.unsigned_number<std::uint32_t>("interval", "u32"));
  auto& state = app->state<ServerStateLock>();
  if (!stop_running(state)) co_return fail(kPoisonedLock);

  auto [sender, receiver] = make_stop_channel(app->runtime());
  if (!store_sender(state, std::move(sender))) co_return fail(kPoisonedLock);
  // The answer goes first; the first resolution and the HTTP service follow in the task, each
  // with its own event. (Spawned from here, the task would run its first refresh and the bind
  // inline on this worker before the answer.)
  after = [app, port = *port, interval = *interval,
           receiver = std::make_shared<StopReceiver>(std::move(receiver))] {
    asio::co_spawn(app->runtime(), run_server(app, port, interval, std::move(*receiver)),
                   asio::detached);
  };
  co_return value(nullptr);
}

asio::awaitable<Reply> stop_client(AppHandle app, Json, AfterAnswer&) {
  co_return stop_role(app->state<ClientStateLock>());
}

asio::awaitable<Reply> stop_server(AppHandle app, Json, AfterAnswer&) {
  co_return stop_role(app->state<ServerStateLock>());
}

// ---- Hosts file, configuration, logs, update check

asio::awaitable<Reply> clean_hosts(AppHandle, Json, AfterAnswer&) {
  co_return done(remove_managed_block());
}

asio::awaitable<Reply> check_permission(AppHandle, Json, AfterAnswer&) {
  auto writable = check_hosts_permission();
  if (!writable) co_return fail(writable.error());
  co_return value(*writable);
}

asio::awaitable<Reply> flush_dns(AppHandle, Json, AfterAnswer&) {
  auto flushed = flush_dns_cache();
  if (!flushed) co_return fail(flushed.error());
  co_return value(*flushed);
}

asio::awaitable<Reply> load_config(AppHandle, Json, AfterAnswer&) {
  co_return value(Json::parse(load_app_config().to_json()));
}

asio::awaitable<Reply> save_config(AppHandle, Json json, AfterAnswer&) {
  const Args args("save_config", json);
  TWK_ARG(config, args.config("configData"));
  co_return done(save_app_config(*config));
}

asio::awaitable<Reply> check_update(AppHandle, Json, AfterAnswer&) {
  auto info = co_await desktop::check_update();
  if (!info) co_return fail(info.error());
  co_return value(Json::parse(info->to_json()));
}

asio::awaitable<Reply> append_log(AppHandle, Json json, AfterAnswer&) {
  const Args args("append_log", json);
  TWK_ARG(source, args.text("source"));
  TWK_ARG(entry, args.text("entry"));
  co_return done(append_log_entry(*source, *entry));
}

asio::awaitable<Reply> load_logs(AppHandle, Json json, AfterAnswer&) {
  const Args args("load_logs", json);
  TWK_ARG(source, args.text("source"));
  // With `bytes`, one slice of the log (the lines before the offset `before`, the newest slice
  // when it is absent), so that the page can take a large log a part at a time; without it, every
  // line. The lines go out as the JSON text built from the file, without a value per line in
  // between. `file`, as an earlier slice named it, binds `before` to the file that slice came
  // from.
  TWK_ARG(bytes, args.optional_unsigned<std::uint64_t>("bytes", "u64"));
  TWK_ARG(before, args.optional_unsigned<std::uint64_t>("before", "u64"));
  TWK_ARG(file, args.optional_text("file"));
  if (*bytes)
    co_return Reply(JsonText{log_slice_json(read_log_slice(*source, *before, **bytes, *file))});
  co_return Reply(JsonText{read_log_lines_json(*source)});
}

asio::awaitable<Reply> clear_logs(AppHandle, Json json, AfterAnswer&) {
  const Args args("clear_logs", json);
  TWK_ARG(source, args.text("source"));
  co_return done(clear_log_file(*source));
}

// ---- Main-thread commands

Reply quit(shell::App& app, const Json&) {
  quit_app(app);
  return value(nullptr);
}

Reply get_version(shell::App&, const Json&) { return value(std::string(kVersion)); }

Reply copy_to_clipboard(shell::App& app, const Json& json) {
  const Args args("copy_to_clipboard", json);
  TWK_MAIN_ARG(text, args.text("text"));
  return done(app.clipboard_write_text(*text));
}

Reply sync_chrome(shell::App& app, const Json& json) {
  const Args args("sync_windows_chrome", json);
  TWK_MAIN_ARG(dark, args.flag("dark"));
  TWK_MAIN_ARG(bg, args.text("bg"));
  sync_windows_chrome(app, *dark, *bg);
  return value(nullptr);
}

Reply get_default_template(shell::App&, const Json&) {
  return value(std::string(builtin_landing_page()));
}

Reply export_template(shell::App&, const Json&) {
  auto path = export_default_template();
  if (!path) return fail(path.error());
  return value(*path);
}

// ---- The table

using MainCommand = Reply (*)(shell::App&, const Json&);
using AsyncCommand = asio::awaitable<Reply> (*)(AppHandle, Json, AfterAnswer&);

struct Command {
  std::string_view name;
  MainCommand main = nullptr;    // runs inside dispatch_command
  AsyncCommand async = nullptr;  // runs as a task on the worker runtime
  // Runs in the queue of its `source` argument: the calls for one log run one at a time, in the
  // order the page made them.
  bool per_source = false;
};

constexpr Command kCommands[] = {
    {"start_client", nullptr, &start_client},
    {"stop_client", nullptr, &stop_client},
    {"start_server", nullptr, &start_server},
    {"stop_server", nullptr, &stop_server},
    {"clean_hosts", nullptr, &clean_hosts},
    {"check_permission", nullptr, &check_permission},
    {"flush_dns", nullptr, &flush_dns},
    {"load_config", nullptr, &load_config},
    {"save_config", nullptr, &save_config},
    {"check_update", nullptr, &check_update},
    {"append_log", nullptr, &append_log, true},
    {"load_logs", nullptr, &load_logs, true},
    {"clear_logs", nullptr, &clear_logs, true},
    {"quit_app", &quit, nullptr},
    {"get_version", &get_version, nullptr},
    {"copy_to_clipboard", &copy_to_clipboard, nullptr},
    {"sync_windows_chrome", &sync_chrome, nullptr},
    {"get_default_template", &get_default_template, nullptr},
    {"export_default_template", &export_template, nullptr},
};

void answer(shell::Responder& responder, Reply reply) {
  if (!reply) {
    responder.reject(reply.error());
    return;
  }
  auto& v = reply.value();
  if (auto* text = std::get_if<JsonText>(&v))
    responder.resolve_json(std::move(text->text));
  else
    responder.resolve(std::move(std::get<Json>(v)));
}

std::string failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

// The task of one async call: it ends with the call's answer, also when the command fails
// abnormally (any lock it held then stays poisoned).
asio::awaitable<void> run_async(AsyncCommand command, AppHandle app, shell::Invoke call) {
  std::optional<Reply> reply;
  std::exception_ptr failure;
  AfterAnswer after;
  try {
    reply.emplace(co_await command(app, std::move(call.args), after));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) reply.emplace(fail(failure_text(failure)));
  answer(*call.responder, std::move(*reply));
  if (after) after();
}

// One queue (a strand of the worker runtime) per log source, made on first use.
class SourceQueues {
 public:
  explicit SourceQueues(Executor runtime) : runtime_(std::move(runtime)) {}
  Executor queue(const std::string& source) {
    std::lock_guard lock(mutex_);
    auto it = queues_.find(source);
    if (it == queues_.end()) it = queues_.emplace(source, asio::make_strand(runtime_)).first;
    return it->second;
  }

 private:
  Executor runtime_;
  std::mutex mutex_;
  std::map<std::string, Executor, std::less<>> queues_;
};

// Where an async call runs: the runtime, or for a log command the queue of its source (a source
// argument that is not a text fails when decoded, in whatever queue).
Executor executor_for(shell::App& app, const Command& c, const Json& args) {
  if (!c.per_source) return app.runtime();
  std::string source;
  if (args.is_object())
    if (const auto it = args.find("source"); it != args.end() && it->is_string())
      source = it->get<std::string>();
  return app.state<SourceQueues>().queue(source);
}

}  // namespace

void manage_command_queues(shell::App& app) {
  app.manage(std::make_shared<SourceQueues>(app.runtime()));
}

bool dispatch_command(shell::App& app, shell::Invoke call) {
  for (const Command& c : kCommands) {
    if (c.name != call.command) continue;
    if (c.main) {
      Reply reply = fail("");
      try {
        reply = c.main(app, call.args);
      } catch (const std::exception& e) {
        reply = fail(e.what());
      }
      answer(*call.responder, std::move(reply));
    } else {
      AppHandle handle = app.handle();
      const Executor where = executor_for(app, c, call.args);
      // From the main thread this queues the call behind those made before it.
      asio::co_spawn(where, run_async(c.async, std::move(handle), std::move(call)),
                     asio::detached);
    }
    return true;
  }
  return false;
}

}  // namespace twk::desktop
