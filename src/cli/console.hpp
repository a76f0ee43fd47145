#pragma once
// The console face: the client and server flows with timestamped lines on standard output.
#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "cli/cli_args.hpp"
#include "services/event_sink.hpp"
#include "services/runtime.hpp"

namespace twk {

// The console's executors: the loop and every refresh run on `main`, the stop watcher and the HTTP
// service on the worker pool.
struct ConsoleExecutors {
  Executor main;
  Executor workers;
};

// One whole line on standard output: "[%Y-%m-%d %H:%M:%S] message".
void log_line(std::string_view message);
// One plain line on standard output, without a time stamp.
void print_line(std::string_view text);

// Shows engine events on the console as timestamped lines: the event name and its JSON payload.
class ConsoleEventSink : public EventSink {
 public:
  void emit(std::string_view event, std::string_view json) override;
};

// Registers for SIGINT and SIGTERM; nullptr when that fails (also when the registration cannot
// get the descriptors it needs). The signals stay caught for as long as the set lives, so a
// second Ctrl-C after the first changes nothing.
std::shared_ptr<asio::signal_set> register_stop_signals(const Executor& ex);
// Turns SIGINT or SIGTERM into a stop on the channel (at once when `signals` is null), then drops
// the sender. The signals are registered beforehand, so none is missed before the watcher runs.
asio::awaitable<void> wait_ctrl_c(WatchSender stop, std::shared_ptr<asio::signal_set> signals);

asio::awaitable<LoopEvent> cli_loop_select(IntervalTimer& timer, WatchReceiver& stop);

// The console HTTP service: binds 0.0.0.0:port and serves until the stop channel changes.
asio::awaitable<void> serve_http(std::uint16_t port, WatchReceiver stop);

asio::awaitable<void> run_cli(CliArgs args, ConsoleExecutors ex);

}  // namespace twk
