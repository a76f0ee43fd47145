#include "services/client_loop.hpp"

#include "services/client_refresh.hpp"
#include "services/log_event.hpp"

namespace twk {

asio::awaitable<void> client_loop(std::shared_ptr<EventSink> app, ClientRefresh refresh,
                                  std::chrono::steady_clock::duration period, StopReceiver stop) {
  IntervalTimer timer(co_await asio::this_coro::executor, period);
  co_await timer.tick();
  for (;;) {
    if (co_await wait_tick_or_stop(timer, stop) == LoopEvent::stop) break;
    // The refresh looks at the stop itself, around its download only: a stop that comes while it
    // writes the hosts file (waiting for the elevated copy, maybe) or flushes DNS is taken here,
    // after that refresh's event.
    const std::optional<Status> outcome = co_await refresh(stop);
    if (!outcome) break;
    const Status& result = *outcome;
    if (result)
      emit_log(*app, kClientLogEvent,
               LogEvent::make("client.fetchSuccess", std::nullopt, "success"));
    else
      emit_log(*app, kClientLogEvent,
               LogEvent::make("client.fetchFail", nlohmann::ordered_json{{"error", result.error()}},
                              "error"));
  }
  emit_log(*app, kClientLogEvent, LogEvent::make("client.fetchStop", std::nullopt, "info"));
}

asio::awaitable<void> run_client_loop(std::shared_ptr<EventSink> app, std::string url,
                                      std::uint32_t interval, StopReceiver stop) {
  ClientRefresh refresh = [url = std::move(url)](StopReceiver& stop) {
    return fetch_and_update_hosts(url, stop);
  };
  co_await client_loop(std::move(app), std::move(refresh), minutes_period(interval),
                       std::move(stop));
}

}  // namespace twk
