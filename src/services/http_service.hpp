#pragma once
// The small HTTP/1.1 service of the server role.
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "services/event_sink.hpp"
#include "services/http_reply.hpp"
#include "services/result.hpp"
#include "services/runtime.hpp"

namespace twk {

inline constexpr std::size_t kRequestBufferSize = 4096;
// A connection that sends nothing is closed after this long (or earlier, when the service is full
// and it is the one that has been silent longest).
inline constexpr std::chrono::seconds kFirstBytesTimeout{4};
// A peer that does not take its reply is cut off after this long.
inline constexpr std::chrono::seconds kConnectionTimeout{5};
// After the reply, what the peer still sends is read and dropped for at most this long before the
// socket is closed: closing with unread input would reset the connection and could destroy reply
// bytes that the peer has not read yet.
inline constexpr std::chrono::seconds kLingerTimeout{2};
// How long a stopping server waits for its HTTP task.
inline constexpr std::chrono::seconds kHttpStopWait{3};

// What is left of a connection once its request has been answered as far as it goes without
// waiting: the part of the reply the socket did not take at once, and whether the peer's further
// input is to be drained before the close.
struct ConnectionRest {
  std::unique_ptr<ReplyBuffers> reply;  // set while part of the reply is still to be sent
  std::size_t sent = 0;                 // bytes of head and body already sent
  bool drain = false;
  // Nothing left but closing the socket.
  bool finished() const { return !reply && !drain; }
};

// One read of what has arrived on the non-blocking socket `fd` (at most kRequestBufferSize bytes),
// the reply for it, and as much of the reply sent as the socket takes at once. Nothing when no
// byte has arrived yet and the peer has not closed; a failed read is an empty request.
std::optional<ConnectionRest> answer_arrived(int fd);

// Sends the rest of the reply and drains the peer's input, each wait bounded, then closes.
asio::awaitable<void> finish_connection(asio::ip::tcp::socket socket, ConnectionRest rest);

// One read, one reply, then a graceful close: the sending side is shut down and the peer's
// remaining input drained (at most kLingerTimeout) and never interpreted. `socket` is
// non-blocking; its first bytes are waited for at most kFirstBytesTimeout.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket);

// The desktop server's HTTP task: reports "server.httpStarted" / "server.startFail" on
// "server-log", then serves connections until `stop` changes or closes. It keeps its
// own share of the sink, since it may outlive the server task that started it.
asio::awaitable<void> http_server_task(std::shared_ptr<EventSink> app, std::uint16_t port,
                                       WatchReceiver stop);

// Writes the built-in page to "server_template.html" in the application folder; gives its path.
Result<std::string> export_default_template();

}  // namespace twk
