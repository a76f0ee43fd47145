#include "services/accept_loop.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <memory>
#include <optional>

#include "platform/platform.hpp"
#include "services/http_service.hpp"

namespace twk {
namespace {

using asio::ip::tcp;
using clock = std::chrono::steady_clock;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

class Connections;

// One open connection's share of the service: counted against the bound until released, and while
// its request has not begun to arrive, linked into the service's list of silent connections.
struct Held {
  explicit Held(std::shared_ptr<Connections> t) : table(std::move(t)) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held();

  std::shared_ptr<Connections> table;
  tcp::socket* socket = nullptr;  // set while linked as silent
  clock::time_point since;
  Held* prev = nullptr;
  Held* next = nullptr;
  bool counted = true;
};

// The open connections of one service. Everything here runs on the service's strand.
class Connections : public std::enable_shared_from_this<Connections> {
 public:
  Connections(const Executor& strand, std::size_t bound)
      : strand_(strand), bound_(bound), sweeper_(strand), freed_(strand) {}

  std::size_t open() const { return open_; }
  bool full() const { return open_ >= bound_; }
  // A connection taken, to be released by its Held.
  void opened() { ++open_; }

  void release(Held& h) {
    if (h.socket) unlink(h);
    if (!h.counted) return;
    h.counted = false;
    --open_;
    freed_.cancel();
  }

  // Silent connections are kept oldest first: all have the same time for their first bytes, so
  // the oldest is also the first whose time is up.
  void silent(Held& h, tcp::socket& socket) {
    h.socket = &socket;
    h.since = clock::now();
    h.prev = tail_;
    h.next = nullptr;
    (tail_ ? tail_->next : head_) = &h;
    tail_ = &h;
    arm_sweeper();
  }
  void heard(Held& h) {
    if (h.socket) unlink(h);
  }

  // Closes the connection that has been silent longest; false when none is silent.
  bool close_longest_silent() {
    Held* h = head_;
    if (!h) return false;
    tcp::socket* socket = h->socket;
    release(*h);
    asio::error_code ignored;
    socket->close(ignored);  // its wait ends, and with it the connection's task
    return true;
  }

  // Waits until a connection is released (or the wait is cancelled).
  asio::awaitable<void> released() {
    freed_.expires_at(clock::time_point::max());
    (void)co_await freed_.async_wait(as_tuple);
  }

 private:
  void unlink(Held& h) {
    (h.prev ? h.prev->next : head_) = h.next;
    (h.next ? h.next->prev : tail_) = h.prev;
    h.prev = h.next = nullptr;
    h.socket = nullptr;
  }

  // One timer for all silent connections, due when the oldest one's time is up. It is not moved
  // when that one speaks: when it fires, it closes whatever is over time and sets itself anew.
  void arm_sweeper() {
    if (sweeper_armed_ || !head_) return;
    sweeper_armed_ = true;
    sweeper_.expires_at(head_->since + kFirstBytesTimeout);
    sweeper_.async_wait(asio::bind_executor(
        strand_, [weak = weak_from_this()](const asio::error_code&) {
          const auto self = weak.lock();
          if (!self) return;
          self->sweeper_armed_ = false;
          const auto now = clock::now();
          while (self->head_ && self->head_->since + kFirstBytesTimeout <= now)
            self->close_longest_silent();
          self->arm_sweeper();
        }));
  }

  Executor strand_;
  std::size_t bound_;
  std::size_t open_ = 0;
  Held* head_ = nullptr;
  Held* tail_ = nullptr;
  asio::steady_timer sweeper_;
  bool sweeper_armed_ = false;
  asio::steady_timer freed_;
};

Held::~Held() { table->release(*this); }

// A connection whose request has not begun to arrive: it waits without a buffer of its own until
// its first bytes come, its time is up or a newer peer needs its place.
asio::awaitable<void> await_request(tcp::socket socket, std::shared_ptr<Connections> table) {
  Held held(table);
  table->silent(held, socket);
  (void)co_await socket.async_wait(tcp::socket::wait_read, as_tuple);
  if (!socket.is_open()) co_return;  // closed by the service
  table->heard(held);
  co_await serve_connection(std::move(socket));
}

// A connection whose reply did not go out whole at once, or whose peer may still be sending.
asio::awaitable<void> finish_answer(tcp::socket socket, ConnectionRest rest,
                                    std::shared_ptr<Connections> table) {
  Held held(std::move(table));
  co_await finish_connection(std::move(socket), std::move(rest));
}

bool cancelled(asio::cancellation_state state) {
  return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> accept_connections(tcp::acceptor& acceptor,
                                         std::shared_ptr<Connections> table) {
  const Executor strand = co_await asio::this_coro::executor;
  asio::steady_timer pause(strand);
  for (;;) {
    auto [waited] = co_await acceptor.async_wait(tcp::acceptor::wait_read, as_tuple);
    if (waited || cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    // A peer is waiting: make room for it.
    while (table->full() && !table->close_longest_silent()) {
      co_await table->released();
      if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    }
    // One connection per wake-up: trying for a second would mostly find none.
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      // Nothing to take after all, or a peer that went away before it was taken.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED ||
          err == EPROTO)
        continue;
      // Any other error ends the service, except a shortage of descriptors, which passes: a
      // silent connection gives its descriptor back and the peer is taken at once; only when no
      // connection is silent does accepting pause briefly.
      if (err != EMFILE && err != ENFILE) co_return;
      if (table->close_longest_silent()) continue;
      pause.expires_after(kShortagePause);
      (void)co_await pause.async_wait(as_tuple);
      if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
      continue;
    }

    // Most requests have arrived by now: those are answered here and then, whole.
    std::optional<ConnectionRest> rest = answer_arrived(fd);
    if (rest && rest->finished()) {
      ::close(fd);
      continue;
    }
    tcp::socket socket(strand);
    asio::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    table->opened();
    if (rest)
      asio::co_spawn(strand, finish_answer(std::move(socket), std::move(*rest), table),
                     asio::detached);
    else
      asio::co_spawn(strand, await_request(std::move(socket), table), asio::detached);
  }
}

asio::awaitable<void> serve_on_strand(tcp::acceptor& acceptor, WatchReceiver& stop,
                                      std::shared_ptr<Connections> table) {
  using namespace asio::experimental::awaitable_operators;
  // The stop is waited for once, beside the whole accept loop: when it comes, the loop's wait is
  // cancelled; when an accept error ends the loop first, the wait for the stop is.
  if (!stop.ready()) co_await (accept_connections(acceptor, table) || stop.wait());
  asio::error_code ignored;
  acceptor.close(ignored);
  // The connections already taken are answered to their end; each is bounded by its own limits.
  while (table->open() > 0) co_await table->released();
}

}  // namespace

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

std::size_t connection_bound(std::uint64_t descriptors) {
  if (descriptors == 0) descriptors = 1024;  // unknown: the usual default
  const std::uint64_t usable = descriptors > 2 * kReservedDescriptors
                                   ? descriptors - kReservedDescriptors
                                   : descriptors / 2;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(usable, 1, kMaxOpenConnections));
}

asio::awaitable<void> serve_until_stopped(tcp::acceptor& acceptor, WatchReceiver& stop,
                                          std::size_t bound) {
  if (bound == 0) bound = connection_bound(platform::descriptor_limit());
  // The loop and every connection run on one strand, so that closing a silent connection for a
  // newer peer never races with that connection's own steps.
  const Executor strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(
      strand, serve_on_strand(acceptor, stop, std::make_shared<Connections>(strand, bound)),
      asio::use_awaitable);
}

}  // namespace twk
