#pragma once
// The listener and accept loop shared by the desktop and the console HTTP services.
#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "services/runtime.hpp"

namespace twk {

// Binds a listener to 0.0.0.0:port. Address reuse lets a restarted server take its port back while
// old connections linger in TIME_WAIT; a port that another listener holds still fails to bind.
asio::ip::tcp::acceptor bind_listener(const Executor& ex, std::uint16_t port, asio::error_code& ec);

// Descriptors kept back from the connections for the files, config.yml, the logs, the refresh's
// lookups and downloads and the runtime itself.
inline constexpr std::size_t kReservedDescriptors = 64;
// At most this many connections are open at once, whatever the descriptor limit.
inline constexpr std::size_t kMaxOpenConnections = 16384;
// How long accepting pauses when the process or the system has no descriptor left and no silent
// connection can give one back.
inline constexpr std::chrono::milliseconds kShortagePause{100};

// The most connections open at once under a limit of `descriptors` open descriptors.
std::size_t connection_bound(std::uint64_t descriptors);

// Accepts connections until `stop` changes or closes or an accept fails, and answers each; one
// whose request has not arrived yet waits as a task of its own, so that no peer holds off another.
// At most `bound` connections are open at once (by default connection_bound of the descriptor
// limit); when a new peer comes while that many are, the connection that has been silent longest
// is closed for it; when none is silent, the peer waits in the backlog until one ends. A
// descriptor shortage closes the longest-silent connection and accepts again at once, and pauses
// accepting (kShortagePause) only when no connection is silent; any other accept error ends the
// service. Then closes the listener and returns once the open
// connections have ended (each is bounded by its own time limits). Never throws for a failed
// accept.
asio::awaitable<void> serve_until_stopped(asio::ip::tcp::acceptor& acceptor, WatchReceiver& stop,
                                          std::size_t bound = 0);

}  // namespace twk
