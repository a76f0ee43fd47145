#pragma once
// The small HTTP/1.1 service of the server role.
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "services/event_sink.hpp"
#include "services/http_reply.hpp"
#include "services/result.hpp"
#include "services/runtime.hpp"

namespace twk {

inline constexpr std::size_t kRequestBufferSize = 4096;
// A connection that sends nothing, or does not take its reply, is closed after this long.
inline constexpr std::chrono::seconds kConnectionTimeout{5};
// After the reply, what the peer still sends is read and dropped for at most this long before the
// socket is closed: closing with unread input would reset the connection and could destroy reply
// bytes that the peer has not read yet.
inline constexpr std::chrono::seconds kLingerTimeout{2};
// How long a stopping server waits for its HTTP task.
inline constexpr std::chrono::seconds kHttpStopWait{3};

// One read, one reply, then a graceful close: the sending side is shut down and the peer's
// remaining input drained (at most kLingerTimeout) and never interpreted.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket);

// The desktop server's HTTP task: reports "server.httpStarted" / "server.startFail" on
// "server-log", then serves connections until `stop` changes or closes. It keeps its
// own share of the sink, since it may outlive the server task that started it.
asio::awaitable<void> http_server_task(std::shared_ptr<EventSink> app, std::uint16_t port,
                                       WatchReceiver stop);

// Writes the built-in page to "server_template.html" in the application folder; gives its path.
Result<std::string> export_default_template();

}  // namespace twk
