#include "services/client_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "services/log_event.hpp"
#include "test_support.hpp"

using namespace twk;
using namespace std::chrono_literals;

namespace {

const std::string kSuccess = R"({"key":"client.fetchSuccess","level":"success"})";
const std::string kStop = R"({"key":"client.fetchStop","level":"info"})";

std::string fail_event(const std::string& error) {
  return R"({"key":"client.fetchFail","params":{"error":")" + error + R"("},"level":"error"})";
}

std::vector<std::string> payloads(const RecordingEventSink& sink) {
  return twk::testing::payloads(sink, "client-log");
}

// Runs `body` as a coroutine on a fresh io_context until everything it started has ended.
template <class F>
void run(F&& body) {
  asio::io_context io;
  std::exception_ptr error;
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

asio::awaitable<void> until(const RecordingEventSink& sink, std::size_t count) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while (sink.events().size() < count) {
    poll.expires_after(5ms);
    co_await poll.async_wait(asio::use_awaitable);
  }
}

}  // namespace

TEST(ClientLoop, RefreshesEveryPeriodReportsEachAndStops) {
  auto sink = std::make_shared<RecordingEventSink>();
  std::vector<std::chrono::steady_clock::time_point> calls;
  const auto started = std::chrono::steady_clock::now();
  run([&](Executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = make_stop_channel(ex);
    ClientRefresh refresh = [&]() -> asio::awaitable<Status> {
      calls.push_back(std::chrono::steady_clock::now());
      co_return calls.size() == 2 ? Status(fail("获取最新的hosts失败: HTTP 404 Not Found"))
                                  : Status();
    };
    StopReceiver done = spawn_watched(ex, client_loop(sink, refresh, 100ms, std::move(rx)));
    co_await until(*sink, 3);
    tx.send();
    co_await done.wait();
  });
  ASSERT_GE(calls.size(), 3u);
  EXPECT_GE(calls[0] - started, 100ms) << "the first periodic refresh waits one whole period";
  const auto events = payloads(*sink);
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0], kSuccess);
  EXPECT_EQ(events[1], fail_event("获取最新的hosts失败: HTTP 404 Not Found"));
  EXPECT_EQ(events[2], kSuccess);
  EXPECT_EQ(events.back(), kStop);
  EXPECT_EQ(std::count(events.begin(), events.end(), kStop), 1);
}

TEST(ClientLoop, StopDuringTheDownloadCancelsItWithoutAnEventOfItsOwn) {
  auto sink = std::make_shared<RecordingEventSink>();
  std::atomic<bool> download_started{false}, refresh_finished{false};
  run([&](Executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = make_stop_channel(ex);
    ClientRefresh refresh = [&]() -> asio::awaitable<Status> {
      download_started = true;
      asio::steady_timer slow(co_await asio::this_coro::executor, 30s);
      co_await slow.async_wait(asio::use_awaitable);  // a server that never answers
      refresh_finished = true;
      co_return Status();
    };
    StopReceiver done = spawn_watched(ex, client_loop(sink, refresh, 50ms, std::move(rx)));
    asio::steady_timer poll(ex);
    while (!download_started) {
      poll.expires_after(5ms);
      co_await poll.async_wait(asio::use_awaitable);
    }
    tx.send();
    co_await done.wait();
  });
  EXPECT_FALSE(refresh_finished);
  EXPECT_EQ(payloads(*sink), std::vector<std::string>{kStop});
}

TEST(ClientLoop, DroppingTheSenderStopsLikeSending) {
  auto sink = std::make_shared<RecordingEventSink>();
  int calls = 0;
  run([&](Executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = make_stop_channel(ex);
    ClientRefresh refresh = [&]() -> asio::awaitable<Status> {
      ++calls;
      co_return Status();
    };
    StopReceiver done = spawn_watched(ex, client_loop(sink, refresh, 1h, std::move(rx)));
    { StopSender gone = std::move(tx); }
    co_await done.wait();
  });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(payloads(*sink), std::vector<std::string>{kStop});
}
