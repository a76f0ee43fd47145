/*
 * Runs the console face: run_cli settles the role and interval, prints the banner, then runs the
 * client or server flow. Each flow refreshes once, then loops on an interval timer until the stop
 * channel reports a stop. That stop comes from a signal watcher spawned on the worker pool. Every
 * line goes through write_whole under one mutex, so lines from the main executor and the workers
 * never interleave. The server flow also runs the HTTP service on the workers, signals it after
 * the loop and waits a bounded time for it to end.
 */
#include "cli/console.hpp"

#include <unistd.h>

#include <csignal>
#include <mutex>
#include <string>

#include "platform/platform.hpp"
#include "services/accept_loop.hpp"
#include "services/client_refresh.hpp"
#include "services/config.hpp"
#include "services/http_service.hpp"
#include "services/landing_page.hpp"
#include "services/server_refresh.hpp"
#include "services/text.hpp"

namespace twk {
namespace {

// A function-local static, made on first use, guards all console output.
std::mutex& output_mutex() {
  static std::mutex m;
  return m;
}

// One write_all per line while holding the lock, so a whole line is written before any other line
// starts.
void write_whole(std::string_view text) {
  std::lock_guard lock(output_mutex());
  (void)write_all(STDOUT_FILENO, text);  // no reader, or no output at all: the line is dropped
}

// Every "{}" in the pattern is replaced by value.
std::string fmt(std::string_view pattern, std::string_view value) {
  return replace_all(pattern, "{}", value);
}

constexpr std::string_view kStopLine = "🛑 收到停止信号，正在退出...";

void print_banner() {
  std::string frame;
  for (int i = 0; i < 48; ++i) frame += "═";
  print_line("╔" + frame + "╗");
  print_line("║        Tarnwick  V" + std::string(kVersion) + "               ║");
  print_line("╚" + frame + "╝");
  print_line("");
}

// A failed fetch is only logged; the loop keeps its schedule.
asio::awaitable<void> client_refresh(const std::string& url) {
  log_line("开始获取 Tarnwick...");
  const Status r = co_await fetch_and_update_hosts(url);
  if (r)
    log_line("✅ 更新 Tarnwick 成功！");
  else
    log_line(fmt("❌ 更新 Tarnwick 失败: {}", r.error()));
}

// Runs synchronously on whichever executor calls it, so a loop turn lasts as long as the
// resolution takes.
void server_refresh() {
  log_line("开始解析 GitHub DNS...");
  const Status r = resolve_and_write_files();
  if (r)
    log_line("✅ 解析 Github DNS 成功！");
  else
    log_line(fmt("❌ 解析 Github DNS 失败: {}", r.error()));
}

asio::awaitable<void> run_client_flow(const CliArgs& args, std::uint32_t interval,
                                      ConsoleExecutors ex) {
  print_line("🔄 客户端模式启动");
  print_line(fmt("   远程地址: {}", args.url));
  print_line(fmt("   更新间隔: {} 分钟", std::to_string(interval)));
  print_line("   请不要关闭此窗口以保持运行");
  print_line("");

  // The first refresh runs before the timer exists; the stop signals are registered only after it
  // and the first tick.
  co_await client_refresh(args.url);

  IntervalTimer timer(ex.main, minutes_period(interval));
  co_await timer.tick();
  // stop_tx goes to the watcher and stop_rx to the loop below.
  auto [stop_tx, stop_rx] = make_watch(ex.main);
  // Kept to the end of the flow: once registered, the stop signals stay caught.
  const auto signals = register_stop_signals(ex.workers);
  asio::co_spawn(ex.workers, wait_ctrl_c(std::move(stop_tx), signals), asio::detached);

  for (;;) {
    // Only a stop ends the loop; every other event is a tick and triggers one refresh.
    if (co_await cli_loop_select(timer, stop_rx) == LoopEvent::stop) break;
    co_await client_refresh(args.url);
  }
  log_line(kStopLine);
}

asio::awaitable<void> run_server_flow(const CliArgs& args, std::uint32_t interval,
                                      ConsoleExecutors ex) {
  const std::string port = std::to_string(args.port);
  print_line("🌐 服务端模式启动");
  print_line(fmt("   监听端口: {}", port));
  print_line(fmt("   更新间隔: {} 分钟", std::to_string(interval)));
  // The template path is stored in the configuration, which is where the stored path is kept for
  // later loads.
  if (args.templ) {
    print_line(fmt("   HTML模板: {}", *args.templ));
    AppConfig config = load_app_config();
    config.server.template_path = *args.templ;
    (void)save_app_config(config);  // a failure leaves the stored path in force
  }
  print_line("");

  server_refresh();

  // One channel with two receivers: http_rx goes to the service and its clone to the loop. The
  // watcher gets a copy of the sender, and the flow keeps stop_tx so it can signal the service
  // itself once the loop has ended.
  auto [stop_tx, http_rx] = make_watch(ex.main);
  WatchReceiver loop_rx = http_rx.clone(ex.main);
  WatchSender watcher_tx = stop_tx;

  // http_done is what the flow waits on at its end.
  StopReceiver http_done = spawn_watched(ex.workers, serve_http(args.port, std::move(http_rx)));
  // Kept to the end of the flow, the 3-second wait included: a second Ctrl-C changes nothing.
  const auto signals = register_stop_signals(ex.workers);
  asio::co_spawn(ex.workers, wait_ctrl_c(std::move(watcher_tx), signals), asio::detached);

  log_line(fmt("✅ HTTP 服务已启动: http://127.0.0.1:{}", port));
  log_line(fmt("   hosts.txt → http://127.0.0.1:{}/hosts.txt", port));
  log_line(fmt("   hosts.json → http://127.0.0.1:{}/hosts.json", port));

  IntervalTimer timer(ex.main, minutes_period(interval));
  co_await timer.tick();
  for (;;) {
    if (co_await cli_loop_select(timer, loop_rx) == LoopEvent::stop) break;
    server_refresh();
  }

  log_line(kStopLine);
  stop_tx.send(true);
  // Returns when the service finishes or when kHttpStopWait runs out, whichever comes first.
  co_await wait_at_most(http_done, kHttpStopWait);
}

}  // namespace

void log_line(std::string_view message) {
  write_whole("[" + local_time_now() + "] " + std::string(message) + "\n");
}

void print_line(std::string_view text) { write_whole(std::string(text) + "\n"); }

void ConsoleEventSink::emit(std::string_view event, std::string_view json) {
  log_line(std::string(event) + " " + std::string(json));
}

// SIGTERM is added only if SIGINT succeeded; any error gives nullptr, and the partly filled set is
// released.
std::shared_ptr<asio::signal_set> register_stop_signals(const Executor& ex) {
  try {
    auto signals = std::make_shared<asio::signal_set>(ex);
    asio::error_code ec;
    signals->add(SIGINT, ec);
    if (!ec) signals->add(SIGTERM, ec);
    if (ec) return nullptr;
    return signals;
  } catch (const std::exception&) {
    return nullptr;  // no descriptors left for the signal pipe, say: the watcher stops at once
  }
}

asio::awaitable<void> wait_ctrl_c(WatchSender stop, std::shared_ptr<asio::signal_set> signals) {
  // Without a registration the stop is signalled at once; a failed wait does the same.
  if (signals)
    (void)co_await signals->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  // The wait's result is taken as a tuple and ignored, so an error or cancellation also leads here
  // instead of throwing. The stop is sent only while some receiver still exists.
  if (stop.receiver_count() > 0) stop.send(true);
}

asio::awaitable<LoopEvent> cli_loop_select(IntervalTimer& timer, WatchReceiver& stop) {
  const LoopEvent event = co_await wait_tick_or_stop(timer, stop);
  // Marking the stop as seen consumes it on this receiver.
  if (event == LoopEvent::stop) stop.mark_seen();
  co_return event;
}

// A failed bind is logged and the service ends there, while the flow goes on refreshing without
// it.
asio::awaitable<void> serve_http(std::uint16_t port, WatchReceiver stop) {
  auto ex = co_await asio::this_coro::executor;
  asio::error_code ec;
  asio::ip::tcp::acceptor acceptor = bind_listener(ex, port, ec);
  if (ec) {
    log_line(fmt("❌ HTTP 服务启动失败: {}", platform::error_text(ec)));
    co_return;
  }
  co_await serve_until_stopped(acceptor, stop);
}

asio::awaitable<void> run_cli(CliArgs args, ConsoleExecutors ex) {
  // No --mode means client, and an unknown mode is reported and also becomes client.
  std::string role = args.mode.value_or("client");
  if (role != "client" && role != "server") {
    print_line(fmt("⚠️  无效的启动模式: {}，已自动设置为 client", role));
    role = "client";
  }
  // A changed value means corrected_interval rejected the given one, which the warning reports.
  const std::uint32_t interval = corrected_interval(args.interval);
  if (interval != args.interval)
    print_line("⚠️  获取间隔不可小于 1 分钟，已自动设置为 60 分钟");
  // The banner comes after any warnings, and the chosen flow runs to its stop inside this
  // coroutine.
  print_banner();
  if (role == "server")
    co_await run_server_flow(args, interval, ex);
  else
    co_await run_client_flow(args, interval, ex);
}

}  // namespace twk
