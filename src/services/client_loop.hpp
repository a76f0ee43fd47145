#pragma once
// The desktop client loop: one refresh every interval until stopped, each reported on "client-log".
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "services/event_sink.hpp"
#include "services/result.hpp"
#include "services/runtime.hpp"

namespace twk {

// Refreshes from `url` every `interval` minutes (see corrected_interval), the first one a full
// period after the start (the caller has just run one); "client.fetchSuccess" or
// "client.fetchFail" after each, and "client.fetchStop" when `stop` fires or its sender is
// dropped. A stop during the download cancels that refresh: nothing is written and only
// "client.fetchStop" is reported. A stop while the hosts file is written or DNS flushed (an
// elevation prompt may be open) waits for that refresh: its event comes first, then
// "client.fetchStop".
asio::awaitable<void> run_client_loop(std::shared_ptr<EventSink> app, std::string url,
                                      std::uint32_t interval, StopReceiver stop);

// The same loop with its period and its refresh given; `run_client_loop` uses
// fetch_and_update_hosts. A refresh gives its result, or nullopt when the stop it is handed cut it
// short (only a download may be cut short).
using ClientRefresh = std::function<asio::awaitable<std::optional<Status>>(StopReceiver& stop)>;
asio::awaitable<void> client_loop(std::shared_ptr<EventSink> app, ClientRefresh refresh,
                                  std::chrono::steady_clock::duration period, StopReceiver stop);

}  // namespace twk
