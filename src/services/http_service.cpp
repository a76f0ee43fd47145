#include "services/http_service.hpp"

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <exception>
#include <optional>
#include <variant>

#include "platform/platform.hpp"
#include "services/accept_loop.hpp"
#include "services/config.hpp"
#include "services/landing_page.hpp"
#include "services/log_event.hpp"
#include "services/server_refresh.hpp"
#include "services/text.hpp"

namespace twk {
namespace {

using asio::ip::tcp;

std::string landing_page() {
  const std::string now = local_time_now();
  const AppConfig config = load_app_config();
  std::optional<std::string> custom;
  if (!config.server.template_path.empty()) {
    if (auto text = read_file_utf8(config.server.template_path, kMaxTemplateFileBytes))
      custom = std::move(*text);
  }
  const std::string_view page = custom ? std::string_view(*custom) : builtin_landing_page();
  return replace_all(replace_all(page, "{{TWK_VERSION}}", kVersion), "{{TWK_UPDATE_TIME}}", now);
}

std::string file_or(const char* name, std::string_view fallback) {
  auto text = read_file_utf8(server_output_dir() / name, kMaxOutputFileBytes);
  return text ? std::move(*text) : std::string(fallback);
}

}  // namespace

HttpReply build_http_response(std::string_view path) {
  if (path == "/hosts.json") return {"200 OK", "application/json", file_or("hosts.json", "[]")};
  if (path == "/hosts.txt") return {"200 OK", "text/plain", file_or("hosts.txt", "# no hosts yet")};
  return {"200 OK", "text/html; charset=utf-8", landing_page()};
}

std::string request_path(std::string_view request_bytes) {
  const std::string text = utf8_lossy(request_bytes);
  std::string_view line = text;
  if (const std::size_t lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  const auto words = split_unicode_words(line);
  return words.size() >= 2 ? std::string(words[1]) : std::string("/");
}

std::string compose_reply(const HttpReply& reply) {
  std::string out;
  out.reserve(reply.body.size() + 160);
  out += "HTTP/1.1 ";
  out += reply.status;
  out += "\r\nContent-Type: ";
  out += reply.content_type;
  out += "\r\nContent-Length: ";
  out += std::to_string(reply.body.size());
  out += "\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
  out += reply.body;
  return out;
}

asio::awaitable<void> serve_connection(tcp::socket socket) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
  try {
    // Both the read and the write are bounded, so a client that sends nothing or never takes its
    // reply cannot hold the service, which answers one connection at a time.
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

    const std::string reply =
        compose_reply(build_http_response(request_path(std::string_view(buffer.data(), size))));

    limit.expires_after(kConnectionTimeout);
    co_await (asio::async_write(socket, asio::buffer(reply), as_tuple) ||
              limit.async_wait(as_tuple));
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
