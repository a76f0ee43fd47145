#include "services/accept_loop.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <memory>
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
  const Executor ex = co_await asio::this_coro::executor;

  // Connections being answered. Each one holds a copy of `ended_tx` and signals on it when it is
  // done, which wakes the loop when it waits for a free place or for the last one at the end.
  auto open = std::make_shared<std::atomic<std::size_t>>(0);
  auto [ended_tx, ended_rx] = make_watch(ex);

  for (;;) {
    if (stop.ready() && coin_flip()) break;
    ended_rx.mark_seen();
    if (open->load() >= kMaxOpenConnections) {
      // Full: nothing more is accepted until a connection ends; new peers wait in the backlog.
      co_await (ended_rx.wait() || stop.wait());
      continue;
    }
    // The accept reports its error as a value: an exception would leave `||` waiting for the stop.
    auto next = co_await (
        acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable)) || stop.wait());
    if (next.index() == 1) break;
    auto [ec, socket] = std::move(std::get<0>(next));
    if (ec) break;  // a failed accept ends the service without a word
    open->fetch_add(1);
    asio::co_spawn(
        ex,
        [](asio::ip::tcp::socket s, std::shared_ptr<std::atomic<std::size_t>> count,
           WatchSender ended) -> asio::awaitable<void> {
          co_await serve_connection(std::move(s));
          count->fetch_sub(1);
          ended.send(true);
        }(std::move(socket), open, ended_tx),
        asio::detached);
  }
  asio::error_code ignored;
  acceptor.close(ignored);
  // The connections already taken are answered to their end; each is bounded by its own limits.
  for (;;) {
    ended_rx.mark_seen();
    if (open->load() == 0) break;
    co_await ended_rx.wait();
  }
}

}  // namespace twk
