#pragma once
// The listener and accept loop shared by the desktop and the console HTTP services.
#include <asio.hpp>
#include <cstddef>
#include <cstdint>

#include "services/runtime.hpp"

namespace twk {

// Binds a listener to 0.0.0.0:port. Address reuse lets a restarted server take its port back while
// old connections linger in TIME_WAIT; a port that another listener holds still fails to bind.
asio::ip::tcp::acceptor bind_listener(const Executor& ex, std::uint16_t port, asio::error_code& ec);

// At most this many connections are open at once; while that many are, nothing more is accepted
// and further peers wait in the listen backlog until one ends.
inline constexpr std::size_t kMaxOpenConnections = 64;

// Accepts connections until `stop` changes or closes (random order when both are ready) or an
// accept fails, and answers each with serve_connection as a task of its own, so that no peer holds
// off another; then closes the listener and returns once the open connections have ended (each is
// bounded by its own time limits). Never throws for a failed accept.
asio::awaitable<void> serve_until_stopped(asio::ip::tcp::acceptor& acceptor, WatchReceiver& stop);

}  // namespace twk
