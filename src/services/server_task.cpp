/*
 * Drives the server role as one coroutine: an initial refresh, then an HTTP task started with a
 * watch flag as its stop signal, then periodic refreshes until the stop channel fires. On stop it
 * logs, raises the flag and waits a bounded time for the HTTP task to end.
 */
#include "services/server_task.hpp"

#include "services/client_loop.hpp"
#include "services/http_service.hpp"
#include "services/log_event.hpp"
#include "services/server_refresh.hpp"

namespace twk {
namespace {

// The refresh runs to completion on the calling thread; a failed Status is reported with its
// message under "error".
void refresh_and_report(EventSink& app, const ServerRefresh& refresh) {
  const Status result = refresh();
  if (result)
    emit_log(app, kServerLogEvent, LogEvent::make("server.fetchSuccess", std::nullopt, "success"));
  else
    emit_log(app, kServerLogEvent,
             LogEvent::make("server.fetchFail", nlohmann::ordered_json{{"error", result.error()}},
                            "error"));
}

}  // namespace

asio::awaitable<void> server_task(std::shared_ptr<EventSink> app, std::uint16_t port,
                                  std::chrono::steady_clock::duration period, StopReceiver stop,
                                  ServerRefresh refresh) {
  const Executor ex = co_await asio::this_coro::executor;

  // Runs before the HTTP task starts, so the task begins after one attempt to write the files.
  refresh_and_report(*app, refresh);

  // The HTTP task holds the flag's only receiver.
  auto [http_stop, http_rx] = make_watch(ex);
  StopReceiver http_done = spawn_watched(ex, http_server_task(app, port, std::move(http_rx)));

  IntervalTimer timer(ex, period);
  // Takes the tick that is due at once, since the refresh above covers it; the next comes one
  // period later.
  co_await timer.tick();
  while (co_await wait_tick_or_stop(timer, stop) == LoopEvent::tick)
    refresh_and_report(*app, refresh);

  emit_log(*app, kServerLogEvent, LogEvent::make("server.stopSuccess", std::nullopt, "info"));
  // A receiver count of zero means the HTTP task has already dropped its receiver, and then there
  // is no flag to raise.
  if (http_stop.receiver_count() > 0) http_stop.send(true);
  co_await wait_at_most(http_done, kHttpStopWait);
}

asio::awaitable<void> run_server(std::shared_ptr<EventSink> app, std::uint16_t port,
                                 std::uint32_t interval, StopReceiver stop) {
  // minutes_period applies corrected_interval, so an interval of 0 refreshes every 60 minutes.
  co_await server_task(std::move(app), port, minutes_period(interval), std::move(stop),
                       [] { return resolve_and_write_files(); });
}

}  // namespace twk
