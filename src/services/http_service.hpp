#pragma once
// The small HTTP/1.1 service of the server role.
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "services/event_sink.hpp"
#include "services/result.hpp"
#include "services/runtime.hpp"

namespace twk {

inline constexpr std::size_t kRequestBufferSize = 4096;
// A connection that sends nothing, or does not take its reply, is closed after this long.
inline constexpr std::chrono::seconds kConnectionTimeout{5};
// How long a stopping server waits for its HTTP task.
inline constexpr std::chrono::seconds kHttpStopWait{3};

struct HttpReply {
  std::string status;
  std::string content_type;
  std::string body;
};

HttpReply build_http_response(std::string_view path);
// The path of a request: the second word of its first line, else "/".
std::string request_path(std::string_view request_bytes);
// Status line, the three headers, an empty line and the body.
std::string compose_reply(const HttpReply& reply);

// One read, one reply, close.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket);

// The desktop server's HTTP task: reports "server.httpStarted" / "server.startFail" on
// "server-log", then serves one connection at a time until `stop` changes or closes. It keeps its
// own share of the sink, since it may outlive the server task that started it.
asio::awaitable<void> http_server_task(std::shared_ptr<EventSink> app, std::uint16_t port,
                                       WatchReceiver stop);

// Writes the built-in page to "server_template.html" in the application folder; gives its path.
Result<std::string> export_default_template();

}  // namespace twk
