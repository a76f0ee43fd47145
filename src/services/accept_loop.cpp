#include "services/accept_loop.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <variant>

#include "services/http_service.hpp"

namespace twk {

asio::ip::tcp::acceptor bind_listener(const Executor& ex, std::uint16_t port,
                                      asio::error_code& ec) {
  asio::ip::tcp::acceptor acceptor(ex);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  ec.clear();
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return acceptor;
}

asio::awaitable<void> serve_until_stopped(asio::ip::tcp::acceptor& acceptor, WatchReceiver& stop) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    if (stop.ready() && coin_flip()) break;
    // The accept reports its error as a value: an exception would leave `||` waiting for the stop.
    auto next = co_await (
        acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable)) || stop.wait());
    if (next.index() == 1) break;
    auto [ec, socket] = std::move(std::get<0>(next));
    if (ec) break;  // a failed accept ends the service without a word
    co_await serve_connection(std::move(socket));
  }
  asio::error_code ignored;
  acceptor.close(ignored);
}

}  // namespace twk
