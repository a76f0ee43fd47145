#include "services/http_service.hpp"

#include <algorithm>
#include <array>
#include <sys/socket.h>
#include <sys/uio.h>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <tuple>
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

// Whether more input may follow the first read: unless it holds exactly one complete GET or HEAD
// request head that announces no body, the peer may still be sending.
bool may_send_more(std::string_view request) {
  if (request.size() >= kRequestBufferSize) return true;
  if (!request.starts_with("GET ") && !request.starts_with("HEAD ")) return true;
  const std::size_t end = request.find("\r\n\r\n");
  if (end == std::string_view::npos || end + 4 != request.size()) return true;
  for (const std::string_view name : {"content-length", "transfer-encoding"})
    if (std::search(request.begin(), request.end(), name.begin(), name.end(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }) !=
        request.end())
      return true;
  return false;
}

}  // namespace

std::optional<ConnectionRest> answer_arrived(int fd) {
  std::array<char, kRequestBufferSize> buffer;
  ssize_t got;
  do got = ::recv(fd, buffer.data(), buffer.size(), 0);
  while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
  // A failed read, or a peer that closed without sending, is an empty request.
  const std::string_view request(buffer.data(), got > 0 ? static_cast<std::size_t>(got) : 0);

  ConnectionRest rest;
  rest.reply = reply_pool().take();
  build_reply(request, *rest.reply);
  std::array<iovec, 2> parts{iovec{rest.reply->head.data(), rest.reply->head.size()},
                             iovec{rest.reply->body.data(), rest.reply->body.size()}};
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = parts.size();
  // MSG_MORE holds back a last partial segment, so that it leaves together with the end of the
  // stream that the close (or the shutdown before draining) sends: a small reply and its end are
  // one packet.
  ssize_t sent;
  do sent = ::sendmsg(fd, &message, MSG_MORE | MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  const bool failed = sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
  rest.sent = sent > 0 ? static_cast<std::size_t>(sent) : 0;
  // Graceful close: unless the request arrived whole, with nothing after it and no body to come,
  // the peer may still be sending; what it sends is read and dropped until it closes too (or the
  // time is up), so no reset can cut the reply short.
  rest.drain = !failed && !request.empty() && may_send_more(request);
  if (failed || rest.sent == rest.reply->head.size() + rest.reply->body.size()) {
    reply_pool().give_back(std::move(rest.reply));
    rest.reply.reset();
  }
  return rest;
}

asio::awaitable<void> finish_connection(tcp::socket socket, ConnectionRest rest) {
  using namespace asio::experimental::awaitable_operators;
  using clock = std::chrono::steady_clock;
  constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
  try {
    asio::error_code ec;
    asio::steady_timer limit(socket.get_executor());
    if (rest.reply) {
      std::array<asio::const_buffer, 2> parts{asio::buffer(rest.reply->head),
                                              asio::buffer(rest.reply->body)};
      for (auto& part : parts) {
        const std::size_t n = std::min(rest.sent, part.size());
        part += n;
        rest.sent -= n;
      }
      limit.expires_after(kConnectionTimeout);
      auto written =
          co_await (asio::async_write(socket, parts, as_tuple) || limit.async_wait(as_tuple));
      ec = written.index() == 0 ? std::get<0>(std::get<0>(written)) : asio::error::timed_out;
      reply_pool().give_back(std::move(rest.reply));
    }
    if (!ec && rest.drain) {
      socket.shutdown(tcp::socket::shutdown_send, ec);
      std::array<char, kRequestBufferSize> dropped;
      // Each read is a wait of its own, so a peer that keeps sending cannot keep this thread from
      // the other connections.
      limit.expires_at(clock::now() + kLingerTimeout);
      while (!ec) {
        auto drained = co_await (socket.async_read_some(asio::buffer(dropped), as_tuple) ||
                                 limit.async_wait(as_tuple));
        ec = drained.index() == 0 ? std::get<0>(std::get<0>(drained)) : asio::error::timed_out;
      }
    }
  } catch (const std::exception&) {
    // Nothing about a single connection is reported.
  }
  asio::error_code ignored;
  socket.close(ignored);
}

asio::awaitable<void> serve_connection(tcp::socket socket) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
  std::optional<ConnectionRest> rest;
  try {
    // Tried at once first: most requests have arrived by the time their connection is taken.
    rest = answer_arrived(socket.native_handle());
    if (!rest) {
      asio::steady_timer limit(socket.get_executor());
      limit.expires_after(kFirstBytesTimeout);
      while (!rest) {
        auto ready = co_await (socket.async_wait(tcp::socket::wait_read, as_tuple) ||
                               limit.async_wait(as_tuple));
        if (ready.index() == 1 || std::get<0>(std::get<0>(ready))) break;
        rest = answer_arrived(socket.native_handle());
      }
    }
  } catch (const std::exception&) {
  }
  if (!rest || rest->finished()) {
    asio::error_code ignored;
    socket.close(ignored);
    co_return;
  }
  co_await finish_connection(std::move(socket), std::move(*rest));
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
