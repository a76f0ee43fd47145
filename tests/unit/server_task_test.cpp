/*
 * Runs the server task end to end on a two-thread pool. The task refreshes every 100 ms through an
 * injected function, starts an HTTP service on a port, reports each step as a JSON payload on
 * "server-log", and ends when its stop channel fires. ServerRun polls the recorded events until a
 * test's condition holds, sends the stop, times how long the task takes to end, and then stops the
 * pool. The tests check the order and text of the reports, a port already in use, and how long the
 * stop waits for an HTTP task held by an open connection.
 */
#include "services/server_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "services/accept_loop.hpp"
#include "services/http_service.hpp"
#include "services/log_event.hpp"
#include "test_support.hpp"

using namespace twk;
using namespace std::chrono_literals;
using asio::ip::tcp;

namespace {

const std::string kFetched = R"({"key":"server.fetchSuccess","level":"success"})";
const std::string kStopped = R"({"key":"server.stopSuccess","level":"info"})";

using twk::testing::can_bind;
using twk::testing::free_port;

std::vector<std::string> payloads(const RecordingEventSink& sink) {
  // The shared helper also fails the test if any event arrived under another name.
  return twk::testing::payloads(sink, "server-log");
}

// Counting is by substring, so a fragment such as "httpStarted" matches the whole payload.
std::size_t count_of(const std::vector<std::string>& events, const std::string& what) {
  return std::count_if(events.begin(), events.end(),
                       [&](const std::string& e) { return e.find(what) != std::string::npos; });
}

// The server task on a pool of two threads (refreshes block their thread, the HTTP task runs
// beside them), stopped once `ready` holds for the events so far.
struct ServerRun {
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  std::chrono::steady_clock::duration stop_took{};

  template <class Ready>
  void run(std::uint16_t port, ServerRefresh refresh, Ready ready) {
    asio::thread_pool pool(2);
    auto [tx, rx] = make_stop_channel(pool.get_executor());
    // The returned receiver turns ready when the task ends, so the loop below can see the end
    // without blocking on the pool.
    StopReceiver done = spawn_watched(
        pool.get_executor(), server_task(sink, port, 100ms, std::move(rx), std::move(refresh)));
    // One 20 s deadline covers both loops, so a condition that is never met still leads to a stop
    // and a failed expectation instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!ready(payloads(*sink)) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    // The timing starts at the send, so stop_took measures only the shutdown.
    const auto stopped_at = std::chrono::steady_clock::now();
    tx.send();
    while (!done.ready() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    stop_took = std::chrono::steady_clock::now() - stopped_at;
    EXPECT_TRUE(done.ready()) << "the server task did not end";
    pool.stop();
    pool.join();
  }
};

}  // namespace

TEST(ServerTask, RefreshesServesReportsAndStops) {
  const std::uint16_t port = free_port();
  std::atomic<int> calls{0};
  ServerRun server;
  server.run(
      port,
      [&] {
        // Only the second call fails, which gives exactly one fetchFail among the successes. The
        // condition waits for three fetch reports, so that call has already happened.
        return ++calls == 2 ? Status(fail("写入hosts.json失败: Is a directory (os error 21)"))
                            : Status();
      },
      [](const std::vector<std::string>& e) {
        return count_of(e, "httpStarted") == 1 && count_of(e, "server.fetch") >= 3;
      });
  const auto events = payloads(*server.sink);
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events[0], kFetched) << "the first refresh comes before the HTTP service";
  EXPECT_EQ(count_of(events, R"({"key":"server.httpStarted","params":{"port":)" +
                                 std::to_string(port) + R"(},"level":"success"})"),
            1u);
  EXPECT_EQ(
      count_of(events, R"j({"key":"server.fetchFail","params":{"error":"写入hosts.json失败: )j"
                       R"j(Is a directory (os error 21)"},"level":"error"})j"),
      1u);
  EXPECT_EQ(events.back(), kStopped);
  // The port binds again after the stop, which shows the HTTP task released its listener.
  EXPECT_TRUE(can_bind(port)) << "the HTTP task released its port";
}

TEST(ServerTask, PortInUseIsReportedAndRefreshesGoOn) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, and holder keeps it bound throughout, so the
  // service's own bind fails with "Address already in use".
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::address_v4::any(), 0));
  const std::uint16_t port = holder.local_endpoint().port();
  ServerRun server;
  server.run(
      port, [] { return Status(); },
      [](const std::vector<std::string>& e) {
        return count_of(e, "startFail") == 1 && count_of(e, "fetchSuccess") >= 3;
      });
  const auto events = payloads(*server.sink);
  EXPECT_EQ(count_of(events, R"j({"key":"server.startFail","params":{"error":"Address already in )j"
                             R"j(use (os error 98)"},"level":"error"})j"),
            1u);
  EXPECT_EQ(count_of(events, "httpStarted"), 0u);
  EXPECT_EQ(events.back(), kStopped);
  // With the HTTP task already ended by its failed bind, the stop has nothing to wait for and
  // finishes well under 2 s.
  EXPECT_LT(server.stop_took, 2s) << "nothing is waited for when the HTTP task has ended";
}

TEST(ServerTask, AnHttpTaskBusyWithASilentClientIsLeftAfterTheWait) {
  const std::uint16_t port = free_port();
  asio::io_context io;
  tcp::socket silent(io);
  ServerRun server;
  server.run(
      port, [] { return Status(); },
      [&](const std::vector<std::string>& e) {
        if (count_of(e, "httpStarted") == 0) return false;
        if (!silent.is_open()) {
          // One client connects and never sends anything. Returning true then triggers the stop
          // while that connection keeps the HTTP task busy.
          silent.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
          std::this_thread::sleep_for(200ms);  // let the service take the connection
        }
        return true;
      });
  // The stop gives the busy HTTP task kHttpStopWait before moving on, so it lasts at least that
  // long (less 100 ms of slack) and still ends before the connection's own time-out.
  EXPECT_GE(server.stop_took, kHttpStopWait - 100ms) << "the stop waited for the HTTP task";
  EXPECT_LT(server.stop_took, kConnectionTimeout) << "but not until the connection's time-out";
  EXPECT_EQ(payloads(*server.sink).back(), kStopped);
}
