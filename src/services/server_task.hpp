#pragma once
// The desktop server task: refreshes, serves over HTTP, reports on "server-log".
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "services/event_sink.hpp"
#include "services/result.hpp"
#include "services/runtime.hpp"

namespace twk {

// One refresh ("server.fetchSuccess"/"server.fetchFail"), then the HTTP task on `port`, then a
// refresh every `interval` minutes (see corrected_interval) until `stop` fires or its
// sender is dropped: then "server.stopSuccess", the HTTP task is told to stop and given at most
// kHttpStopWait to end. A refresh is never cut short.
asio::awaitable<void> run_server(std::shared_ptr<EventSink> app, std::uint16_t port,
                                 std::uint32_t interval, StopReceiver stop);

// The same task with its period and its refresh given; `run_server` uses resolve_and_write_files.
using ServerRefresh = std::function<Status()>;
asio::awaitable<void> server_task(std::shared_ptr<EventSink> app, std::uint16_t port,
                                  std::chrono::steady_clock::duration period, StopReceiver stop,
                                  ServerRefresh refresh);

}  // namespace twk
