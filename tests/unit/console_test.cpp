/*
 * Checks console output and the Ctrl-C stop watcher. log_line stamps each line with the local date
 * and time, an event sent through ConsoleEventSink prints its name and then its compact JSON, and
 * print_line writes text as it is. register_stop_signals hands back a shared signal set, or an
 * empty pointer when registration fails. wait_ctrl_c takes the watch sender and that set and sends
 * true on SIGINT, or at once when the set is empty.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <regex>
#include <vector>

#include "cli/console.hpp"
#include "services/log_event.hpp"

using namespace twk;

// The regex wants a "[YYYY-MM-DD HH:MM:SS]" stamp on the log_line output, a 19-character stamp on
// the event line and none on print_line. The JSON keeps key, params and level in that order, and
// ordered_json keeps "port" where it was inserted.
TEST(ConsoleOutput, LinesAreStampedAndEventsShowTheirPayload) {
  ::testing::internal::CaptureStdout();
  log_line("✅ 更新 Tarnwick 成功！");
  ConsoleEventSink sink;
  emit_log(sink, kServerLogEvent,
           LogEvent::make("server.httpStarted", nlohmann::ordered_json{{"port", 9898}}, "success"));
  print_line("plain");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(
      out, std::regex("\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\] ✅ 更新 Tarnwick 成功！\n"
                      "\\[[-0-9: ]{19}\\] server-log "
                      "\\{\"key\":\"server.httpStarted\",\"params\":\\{\"port\":9898\\},"
                      "\"level\":\"success\"\\}\n"
                      "plain\n")))
      << out;
}

namespace {

// Passing a null new action reads the SIGINT disposition without changing it. A true result means
// a raised SIGINT would end the test process.
bool sigint_is_default() {
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  return now.sa_handler == SIG_DFL;
}

TEST(StopWatcher, StopSignalsStayCaughtAfterTheFirstStop) {
  asio::io_context ctx;
  auto [stop_tx, stop_rx] = make_watch(ctx.get_executor());
  auto signals = register_stop_signals(ctx.get_executor());
  ASSERT_TRUE(signals);
  bool ended = false;
  asio::co_spawn(ctx, wait_ctrl_c(std::move(stop_tx), signals), [&](std::exception_ptr) {
    ended = true;
  });
  ::raise(SIGINT);
  // The bound keeps the test from hanging if the signal is never delivered.
  ctx.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(stop_rx.ready());
  EXPECT_TRUE(stop_rx.value());

  // The watcher has ended; its owner still holds the set, and a second Ctrl-C is caught.
  ASSERT_FALSE(sigint_is_default());
  ::raise(SIGINT);
  // run_for returned because the context ran out of work, so it must be restarted before it runs
  // again.
  ctx.restart();
  ctx.run_for(std::chrono::milliseconds(50));
  signals.reset();
}

// With no descriptors free, registration must neither throw nor leave a half-made set. The
// watcher, given the empty pointer, must still end cleanly and send stop.
TEST(StopWatcher, FailedRegistrationStopsAtOnce) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks open a pipe to probe memory; with every descriptor in use they
  // report objects they cannot read as broken.
  GTEST_SKIP() << "needs free file descriptors under the sanitizers";
#endif
  asio::io_context ctx;
  auto [stop_tx, stop_rx] = make_watch(ctx.get_executor());

  // Use up every descriptor, as a process at its limit would.
  rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Only the soft limit is lowered, so the restore below can raise it again. A limit of 1048576,
  // for example, becomes 256, which bounds the loop.
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  // Opens until open fails, which happens once the limit is reached. O_CLOEXEC keeps these
  // descriptors out of any child process.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  std::shared_ptr<asio::signal_set> signals;
  EXPECT_NO_THROW(signals = register_stop_signals(ctx.get_executor()));
  // Descriptors and the limit come back before the context runs, so only registration met the
  // exhausted state.
  for (const int fd : held) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_FALSE(signals);

  bool ended = false;
  asio::co_spawn(ctx, wait_ctrl_c(std::move(stop_tx), signals), [&](std::exception_ptr e) {
    // Unlike the first test, ended is true here only when the coroutine finished without an
    // exception.
    ended = e == nullptr;
  });
  ctx.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(stop_rx.ready());
  EXPECT_TRUE(stop_rx.value());
}

}  // namespace
