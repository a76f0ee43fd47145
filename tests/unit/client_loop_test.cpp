/*
 * Tests the periodic client loop. Each test makes a stop channel and hands its receiver, a refresh
 * callable and a period to client_loop. It lets the loop run until enough events are recorded or a
 * chosen step is reached, then sends on or drops the sender and waits for the loop to end. Events
 * are read back as the "client-log" payloads of a RecordingEventSink and compared with exact JSON
 * strings. The first and last tests use a scripted refresh on a single-threaded io_context. The
 * middle test runs fetch_and_update_hosts on a four-thread pool against a loopback list server,
 * with slow scripts first on PATH.
 */
#include "services/client_loop.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "isolated_run.hpp"
#include "loopback_server.hpp"
#include "services/client_refresh.hpp"
#include "services/log_event.hpp"
#include "test_support.hpp"

using namespace twk;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Expected payloads are compared as whole strings, so key order and spacing must match what the
// loop emits exactly.
const std::string kSuccess = R"({"key":"client.fetchSuccess","level":"success"})";
const std::string kStop = R"({"key":"client.fetchStop","level":"info"})";

// The error text is spliced in without JSON escaping, so callers pass it already escaped; for
// example the "\\n" in elevated_fail ends up as a backslash-n inside the payload.
std::string fail_event(const std::string& error) {
  return R"({"key":"client.fetchFail","params":{"error":")" + error + R"("},"level":"error"})";
}

// Keeps only the payloads sent on the "client-log" channel, dropping the channel name from each
// event.
std::vector<std::string> payloads(const RecordingEventSink& sink) {
  return twk::testing::payloads(sink, "client-log");
}

// Runs `body` as a coroutine on a fresh io_context until everything it started has ended.
template <class F>
void run(F&& body) {
  asio::io_context io;
  std::exception_ptr error;
  // The completion handler only records the exception; rethrowing after io.run() returns lets a
  // failure inside the coroutine reach the test instead of escaping from the executor.
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) { error = e; });
  // run() returns only when no work is left, so a loop that never ends keeps this call, and the
  // test, from returning.
  io.run();
  if (error) std::rethrow_exception(error);
}

// Polls the sink every 5 ms and has no deadline of its own: if fewer than count events ever
// arrive, the coroutine never completes.
asio::awaitable<void> until(const RecordingEventSink& sink, std::size_t count) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while (sink.events().size() < count) {
    poll.expires_after(5ms);
    co_await poll.async_wait(asio::use_awaitable);
  }
}

}  // namespace

// With a 100 ms period the refresh fails on its second call only, so the first three events must
// be success, failure, success, with a single stop event last.
TEST(ClientLoop, RefreshesEveryPeriodReportsEachAndStops) {
  auto sink = std::make_shared<RecordingEventSink>();
  std::vector<std::chrono::steady_clock::time_point> calls;
  const auto started = std::chrono::steady_clock::now();
  run([&](Executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = make_stop_channel(ex);
    ClientRefresh refresh = [&](StopReceiver&) -> asio::awaitable<std::optional<Status>> {
      calls.push_back(std::chrono::steady_clock::now());
      // calls.size() is read after the push, so it equals 2 on the second call; every other call
      // returns an empty Status, which the loop reports as success.
      co_return calls.size() == 2 ? Status(fail("获取最新的hosts失败: HTTP 404 Not Found"))
                                  : Status();
    };
    // spawn_watched returns a receiver that is ready once the loop coroutine ends; awaiting it
    // below keeps run from returning before the stop event is recorded.
    StopReceiver done = spawn_watched(ex, client_loop(sink, refresh, 100ms, std::move(rx)));
    co_await until(*sink, 3);
    tx.send();
    co_await done.wait();
  });
  // More than three calls are allowed because another period may elapse between the third event
  // and the send.
  ASSERT_GE(calls.size(), 3u);
  // The first call is measured from before run starts, so this holds only if the loop sleeps one
  // full period before its first refresh.
  EXPECT_GE(calls[0] - started, 100ms) << "the first periodic refresh waits one whole period";
  const auto events = payloads(*sink);
  // At least four events: the three awaited plus the stop; a refresh that lands before the stop
  // can add more in between.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0], kSuccess);
  EXPECT_EQ(events[1], fail_event("获取最新的hosts失败: HTTP 404 Not Found"));
  EXPECT_EQ(events[2], kSuccess);
  EXPECT_EQ(events.back(), kStop);
  EXPECT_EQ(std::count(events.begin(), events.end(), kStop), 1);
}

// The real refresh on a pool of workers, as the desktop runs it, with a slow stand-in at the step
// where each case stops the loop: only the download may be cut short; a stop while the file is
// written (the elevated copy) or DNS flushed is taken after that refresh's event.
TEST(ClientLoop, StopCutsOnlyTheDownloadShortAndOtherwiseFollowsTheRefreshsEvent) {
  // The rest writes /etc/hosts, remounts it and puts scripts on PATH, so it runs only when
  // run_isolated lets it.
  if (!twk::testing::run_isolated()) return;
  twk::testing::NoProxies no_proxies;
  // "/hosts.txt" answers a one-line list; "/never" sends headers announcing a 100-byte body and
  // then sends no body, so the download stays in progress.
  twk::testing::LoopbackServer lists(
      {{"/hosts.txt", twk::testing::ok_reply("1.2.3.4 example.org\n")},
       {"/never", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 0, true}}});
  // The stand-ins' folder comes first in PATH here.
  const std::string path_var = std::getenv("PATH");
  // The first PATH entry; if PATH has no ':' then find gives npos and substr takes the whole
  // value.
  const fs::path bin = path_var.substr(0, path_var.find(':'));
  // The slow scripts touch this file when they start; it tells the test that the refresh has
  // reached the stalled step.
  const fs::path marker = bin / "started";
  // A stand-in that says when it has started and then takes its time.
  const auto slow = [&](const char* name, const char* tail) {
    // Each script touches the marker, sleeps 2 s and then runs its tail, which gives the test time
    // to send the stop while the step is still running.
    twk::testing::write_text_file(bin / name,
                                  "#!/bin/sh\ntouch " + marker.string() + "\nsleep 2\n" + tail,
                                  true);
  };
  const std::string original = "127.0.0.1 localhost\n";
  // The existing line is rewritten with CRLF and followed by the begin/end marker block holding
  // the downloaded line.
  const std::string rewritten =
      "127.0.0.1 localhost\r\n# tarnwick begin\r\n1.2.3.4 example.org\r\n# tarnwick end\r\n";

  struct Case {
    const char* stall;
    std::string url;
    std::vector<std::string> events;
    std::string hosts_after;
  };
  // The message ends in the pkexec script's stderr line, and its newline appears escaped because
  // it is embedded in JSON.
  const std::string elevated_fail = fail_event("Failed to write hosts (elevated): no copy here\\n");
  // A stop during the download gives only the stop event and leaves hosts unchanged. During the
  // flush, the refresh still reports success after writing. During the elevated copy, the script's
  // exit 1 yields a failure event and the read-only file keeps its text.
  const std::vector<Case> cases = {
      {"download", lists.url("/never"), {kStop}, original},
      {"flush", lists.url("/hosts.txt"), {kSuccess, kStop}, rewritten},
      {"elevated copy", lists.url("/hosts.txt"), {elevated_fail, kStop}, original},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stall);
    // Each case starts from the same hosts text with no marker, so stalled() becomes true only
    // once this case reaches its step.
    twk::testing::write_text_file("/etc/hosts", original);
    fs::remove(marker);
    const std::string stall = c.stall;
    // The flush script exits 0 after its sleep, so that refresh completes successfully after the
    // stop was sent.
    if (stall == "flush") slow("resolvectl", "exit 0\n");
    if (stall == "elevated copy") {
      slow("pkexec", "echo 'no copy here' >&2\nexit 1\n");
      // The direct write fails, so the refresh falls back to the elevated copy.
      ASSERT_EQ(::mount(nullptr, "/etc/hosts", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
                0);
    }
    // The download case runs no script, so the server's first request is what shows the refresh
    // has reached the download.
    const auto stalled = [&] {
      return stall == "download" ? !lists.requests().empty() : fs::exists(marker);
    };

    auto sink = std::make_shared<RecordingEventSink>();
    // A fresh pool per case; the stop channel lives on its executor, so the loop and the stop run
    // on the same threads as the refresh.
    asio::thread_pool workers(4);
    auto [tx, rx] = make_stop_channel(workers.get_executor());
    const std::string url = c.url;
    ClientRefresh refresh = [url](StopReceiver& stop) {
      return fetch_and_update_hosts(url, stop);
    };
    std::promise<void> ended;
    // A 50 ms period. The completion handler ignores any exception and only releases the promise
    // the test waits on.
    asio::co_spawn(workers, client_loop(sink, refresh, 50ms, std::move(rx)),
                   [&](std::exception_ptr) { ended.set_value(); });
    // Gives the refresh up to 20 s to reach the slow step before the stop is sent.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!stalled() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(stalled()) << "the refresh never reached the slow step";
    tx.send();
    ASSERT_EQ(ended.get_future().wait_for(20s), std::future_status::ready);
    // Joining the pool before reading the sink makes sure every handler that could still record an
    // event has finished.
    workers.join();
    EXPECT_EQ(payloads(*sink), c.events);
    std::stringstream hosts;
    // Read in binary mode so CRLF line ends survive for the exact comparison.
    hosts << std::ifstream("/etc/hosts", std::ios::binary).rdbuf();
    EXPECT_EQ(hosts.str(), c.hosts_after);
  }
}

// With a one-hour period no refresh is ever due, so the only event can come from the stop caused
// by dropping the sender.
TEST(ClientLoop, DroppingTheSenderStopsLikeSending) {
  auto sink = std::make_shared<RecordingEventSink>();
  int calls = 0;
  run([&](Executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = make_stop_channel(ex);
    ClientRefresh refresh = [&](StopReceiver&) -> asio::awaitable<std::optional<Status>> {
      ++calls;
      co_return Status();
    };
    // The sender is moved into an inner scope and destroyed there, with no send call; the loop
    // must end as if a stop had been sent.
    StopReceiver done = spawn_watched(ex, client_loop(sink, refresh, 1h, std::move(rx)));
    { StopSender gone = std::move(tx); }
    co_await done.wait();
  });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(payloads(*sink), std::vector<std::string>{kStop});
}
