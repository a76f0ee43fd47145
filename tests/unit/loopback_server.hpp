#pragma once
// A small HTTP server on loopback that answers from a fixed table of raw replies, one thread per
// connection, and keeps every request head it received.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace twk::testing {

// The parts are played in the order listed; filler, trickle and hang can be combined after the raw
// bytes.
struct Reply {
  std::string raw;         // sent as is
  std::size_t filler = 0;  // then this many bytes of 'a'
  bool hang = false;       // then say nothing until the client goes away
  bool trickle = false;    // then one byte every 100 ms until the client goes away
};                         // and the connection closes

class LoopbackServer {
 public:
  explicit LoopbackServer(std::map<std::string, Reply> routes) : routes_(std::move(routes)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0 from the zeroed struct, so bind takes a free port and getsockname reads it
    // back into port_.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen on loopback");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The acceptor starts last, so port_ and fd_ are set before any worker or caller uses them.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The acceptor is joined before the workers, so no new worker can be appended while the vector
  // is being walked.
  ~LoopbackServer() {
    stop_ = true;
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    // A copy, taken under the lock, so callers can read it while workers keep appending.
    return requests_;
  }
  // Connections on hold that the client has closed.
  int hung_up() const { return hung_up_; }

  // A loopback port that refuses connections.
  static std::uint16_t closed_port() {
    // Binds to port 0 to get a free port, then closes the socket, so nothing listens there
    // afterwards.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout lets the loop see stop_ within about that time even when no client
      // connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mutex_);
      // Workers are only ever added here and are joined only in the destructor.
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  // Waits for input or the stop; false on stop.
  bool wait_readable(int c) {
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      // poll also returns positive on hangup or error, so the caller's recv then sees 0 or -1 and
      // ends.
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void serve(int c) {
    std::string head;
    char buf[4096];
    // Bytes read past the blank line, such as a request body, stay in head and are stored with it.
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!wait_readable(c)) return (void)::close(c);
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return (void)::close(c);
      head.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(head);
    }
    // The target lies between the first two spaces: "GET /x?y HTTP/1.1" gives "/x?y", and routes
    // must match it exactly, query included.
    const std::size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto it = routes_.find(target);
    // An unknown target gets an empty 500 reply.
    const Reply reply = it != routes_.end() ? it->second
                                            : Reply{
                                                  "HTTP/1.1 500 No Route\r\nContent-Length: 0\r\n"
                                                  "Connection: close\r\n\r\n"};
    bool ok = send_all(c, reply.raw);
    const std::string chunk(65536, 'a');
    // Filler goes out in chunks of at most 64 KiB: a filler of 100000 sends 65536 and then 34464
    // bytes. Any failed send skips the rest, including the trickle.
    for (std::size_t left = reply.filler; ok && left > 0;) {
      const std::size_t n = std::min(left, chunk.size());
      ok = send_all(c, std::string_view(chunk).substr(0, n));
      left -= n;
    }
    // Ends when a send fails because the client closed, or when the server stops.
    while (ok && reply.trickle && !stop_) {
      ok = send_all(c, "a");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (reply.hang) {
      // Reads and discards whatever the client sends; only a recv of 0 or an error counts as a
      // hang-up, and stopping the server does not.
      while (wait_readable(c)) {
        if (::recv(c, buf, sizeof buf, 0) <= 0) {
          ++hung_up_;
          break;
        }
      }
    }
    ::close(c);
  }

  static bool send_all(int c, std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE; partial sends
      // loop until the whole view is out.
      const ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::map<std::string, Reply> routes_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> hung_up_{0};
  std::thread acceptor_;
  // Guards workers_ and requests_; it is mutable so the const requests() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<std::string> requests_;
};

inline Reply ok_reply(std::string_view body) {
  // Content-Length is the body's byte count; for example, "hi" gives 2.
  return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + std::string(body)};
}

inline Reply redirect_to(std::string_view location) {
  return {"HTTP/1.1 302 Found\r\nLocation: " + std::string(location) +
          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
}

// No proxy from the machine's environment may interfere with the loopback server.
struct NoProxies {
  // The lower- and upper-case names of four proxy variables, each wrapped in a ScopedEnv for the
  // life of this object.
  ScopedEnv vars[8] = {{"http_proxy", {}},  {"HTTP_PROXY", {}}, {"https_proxy", {}},
                       {"HTTPS_PROXY", {}}, {"all_proxy", {}},  {"ALL_PROXY", {}},
                       {"no_proxy", {}},    {"NO_PROXY", {}}};
};

}  // namespace twk::testing
