#include "services/http_service.hpp"

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "platform/platform.hpp"
#include "services/accept_loop.hpp"
#include "services/config.hpp"
#include "services/landing_page.hpp"
#include "services/log_event.hpp"
#include "services/text.hpp"

namespace twk {
namespace {

using asio::ip::tcp;

// Reply storage kept from one request to the next, so that the page's buffers are not handed back
// to the system after every request. A few are kept; one far above the usual size is let go.
class ReplyPool {
 public:
  std::unique_ptr<ReplyBuffers> take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::make_unique<ReplyBuffers>();
  }
  void give_back(std::unique_ptr<ReplyBuffers> b) {
    if (b->body.capacity() > kKeepAtMost) return;
    std::lock_guard lock(mutex_);
    if (free_.size() < kKept) free_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kKept = 8;
  static constexpr std::size_t kKeepAtMost = 1 << 20;
  std::mutex mutex_;
  std::vector<std::unique_ptr<ReplyBuffers>> free_;
};

ReplyPool& reply_pool() {
  static ReplyPool pool;
  return pool;
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
  try {
    // Every wait is bounded, so a peer that sends nothing, never takes its reply or never closes
    // holds nothing but its own connection.
    asio::steady_timer limit(socket.get_executor());
    std::array<char, kRequestBufferSize> buffer;

    limit.expires_after(kConnectionTimeout);
    auto read = co_await (socket.async_read_some(asio::buffer(buffer), as_tuple) ||
                          limit.async_wait(as_tuple));
    if (read.index() == 1) {
      asio::error_code ignored;
      socket.close(ignored);
      co_return;
    }
    // A failed read, or a peer that closed without sending, is an empty request.
    const auto [read_error, received] = std::get<0>(read);
    const std::size_t size = read_error ? 0 : received;

    std::unique_ptr<ReplyBuffers> reply = reply_pool().take();
    build_reply(std::string_view(buffer.data(), size), *reply);
    limit.expires_after(kConnectionTimeout);
    const std::array<asio::const_buffer, 2> parts{asio::buffer(reply->head),
                                                  asio::buffer(reply->body)};
    auto written =
        co_await (asio::async_write(socket, parts, as_tuple) || limit.async_wait(as_tuple));
    reply_pool().give_back(std::move(reply));

    // Graceful close: the peer sees the end of the reply, and whatever it still sends is read and
    // dropped until it closes too (or the time is up), so no reset can cut the reply short.
    if (written.index() == 0 && !std::get<0>(std::get<0>(written))) {
      asio::error_code ec;
      socket.shutdown(tcp::socket::shutdown_send, ec);
      limit.expires_after(kLingerTimeout);
      while (!ec) {
        auto drained = co_await (socket.async_read_some(asio::buffer(buffer), as_tuple) ||
                                 limit.async_wait(as_tuple));
        if (drained.index() == 1) break;
        ec = std::get<0>(std::get<0>(drained));
      }
    }
  } catch (const std::exception&) {
    // Nothing about a single connection is reported.
  }
  asio::error_code ignored;
  socket.close(ignored);
}

asio::awaitable<void> http_server_task(std::shared_ptr<EventSink> app, std::uint16_t port,
                                       WatchReceiver stop) {
  auto ex = co_await asio::this_coro::executor;
  asio::error_code ec;
  tcp::acceptor acceptor = bind_listener(ex, port, ec);
  if (ec) {
    emit_log(*app, kServerLogEvent,
             LogEvent::make("server.startFail",
                            nlohmann::ordered_json{{"error", platform::error_text(ec)}}, "error"));
    co_return;
  }
  emit_log(*app, kServerLogEvent,
           LogEvent::make("server.httpStarted", nlohmann::ordered_json{{"port", port}}, "success"));
  co_await serve_until_stopped(acceptor, stop);
}

Result<std::string> export_default_template() {
  const std::filesystem::path path = app_data_dir() / "server_template.html";
  if (const Status written = write_file(path, builtin_landing_page()); !written)
    return fail("Failed to write template file: " + written.error());
  return utf8_lossy(path.string());
}

}  // namespace twk
