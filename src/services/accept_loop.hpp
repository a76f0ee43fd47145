#pragma once
// The listener and accept loop shared by the desktop and the console HTTP services.
#include <asio.hpp>
#include <cstdint>

#include "services/runtime.hpp"

namespace twk {

// Binds a listener to 0.0.0.0:port. Address reuse lets a restarted server take its port back while
// old connections linger in TIME_WAIT; a port that another listener holds still fails to bind.
asio::ip::tcp::acceptor bind_listener(const Executor& ex, std::uint16_t port, asio::error_code& ec);

// Serves one connection at a time until `stop` changes or closes (random order when both are
// ready) or an accept fails; then closes the listener. Never throws for a failed accept.
asio::awaitable<void> serve_until_stopped(asio::ip::tcp::acceptor& acceptor, WatchReceiver& stop);

}  // namespace twk
