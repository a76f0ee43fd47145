/*
 * Exercises the runtime's coroutine primitives: a one-shot stop channel, a boolean watch channel
 * with cloneable receivers, an interval timer that catches up on missed periods, the race between
 * a tick and a stop, and the minutes-to-period conversion. Most tests run inside run_coro, which
 * spawns one coroutine on a private io_context and rethrows whatever escaped it once the context
 * runs out of work. The last test uses a two-thread pool instead, so a wait that was cancelled and
 * the wake-up that follows can meet on different threads.
 */
#include "services/runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace twk;
using namespace std::chrono_literals;

namespace {

// F is called with the context's executor and must return an awaitable. ctx.run returns only when
// no work is left, so a timer left pending keeps the test waiting.
template <class F>
void run_coro(F&& f) {
  asio::io_context ctx;
  std::exception_ptr error;
  asio::co_spawn(ctx, std::forward<F>(f)(ctx.get_executor()),
                 [&](std::exception_ptr e) { error = e; });
  ctx.run();
  // The completion handler only stores the exception, and rethrowing it here turns a throw inside
  // the coroutine into a failure of the test body.
  if (error) std::rethrow_exception(error);
}

}  // namespace

TEST(StopChannel, SendAndDropBothComplete) {
  run_coro([](Executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = make_stop_channel(ex);
    EXPECT_FALSE(rx.ready());
    tx.send();
    // Sending makes the receiver ready before anyone waits, so the wait below is expected to
    // finish instead of hanging.
    EXPECT_TRUE(rx.ready());
    co_await rx.wait();

    auto [tx2, rx2] = make_stop_channel(ex);
    { StopSender gone = std::move(tx2); }
    // Destroying the only sender without sending also counts as a stop, so a task whose owner
    // vanished still ends.
    EXPECT_TRUE(rx2.ready());
    co_await rx2.wait();
  });
}

TEST(WatchFlag, ReceiversSeeChangesAndClose) {
  run_coro([](Executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = make_watch(ex);
    // Each receiver keeps its own record of what it has seen: after rx takes the change, rx2 still
    // reports it as ready.
    auto rx2 = rx.clone(ex);
    EXPECT_FALSE(rx.ready());
    EXPECT_TRUE(tx.send(true));
    co_await rx.changed();
    EXPECT_TRUE(rx.value());
    EXPECT_FALSE(rx.ready());
    EXPECT_TRUE(rx2.ready());  // the clone has not looked yet
    co_await rx2.changed();
    tx.reset();  // last sender gone: the channel closes
    // A closed channel counts as a change, so changed() returns instead of waiting forever.
    EXPECT_TRUE(rx.ready());
    co_await rx.changed();
  });
}

TEST(WatchFlag, WaitsThatEndLeaveNoRegistrationBehind) {
  // The accept loop waits once per connection, each wait ended by something else: over many
  // passes the channel must not keep an entry for each of them.
  run_coro([](Executor ex) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [tx, rx] = make_watch(ex);
    for (int i = 0; i < 1000; ++i) {
      asio::steady_timer t(ex, 0ms);
      // Nothing is sent in this loop, so the zero-delay timer wins every pass and the wait is
      // cancelled each time.
      co_await (rx.wait() || t.async_wait(asio::use_awaitable));
    }
    EXPECT_EQ(rx.pending_waits(), 0u) << "cancelled waits";
    for (int i = 0; i < 100; ++i) {
      asio::steady_timer later(ex, 0ms);
      // The send comes from a timer handler, so it runs after changed() has suspended, and that
      // wait ends by a wake-up rather than a cancellation. Each send of the same value true still
      // has to wake it.
      later.async_wait([&tx = tx](asio::error_code) { tx.send(true); });
      co_await rx.changed();
    }
    EXPECT_EQ(rx.pending_waits(), 0u) << "woken waits";
  });
}

TEST(WatchFlag, SendWithoutReceiversSetsNothing) {
  asio::io_context ctx;
  auto [tx, rx] = make_watch(ctx.get_executor());
  { WatchReceiver gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.send(true));
}

TEST(IntervalTimer, FirstTickAtOnceThenMissedTicksBackToBack) {
  run_coro([](Executor ex) -> asio::awaitable<void> {
    IntervalTimer timer(ex, std::chrono::seconds(1));
    EXPECT_TRUE(timer.due());
    co_await timer.tick();
    EXPECT_FALSE(timer.due());
    // Fall three periods behind: three ticks are due at once, the fourth is not.
    asio::steady_timer sleep(ex, 3100ms);
    // 3100 ms after the first tick, the deadlines at 1 s, 2 s and 3 s have passed and the one at 4
    // s has not. consume takes one due tick without waiting, so exactly three calls drain the
    // backlog.
    co_await sleep.async_wait(asio::use_awaitable);
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(timer.due()) << i;
      timer.consume();
    }
    EXPECT_FALSE(timer.due());
  });
}

TEST(LoopSelect, StopWakesAWaitingLoopAndBothReadyIsRandom) {
  run_coro([](Executor ex) -> asio::awaitable<void> {
    // After the first tick an hour-long period cannot fall due again during the test, so only the
    // stop sent 20 ms later can end the wait.
    IntervalTimer timer(ex, std::chrono::seconds(3600));
    co_await timer.tick();
    auto [tx, rx] = make_watch(ex);
    asio::steady_timer later(ex, 20ms);
    later.async_wait([&tx = tx](asio::error_code) { tx.send(true); });
    EXPECT_EQ(co_await wait_tick_or_stop(timer, rx), LoopEvent::stop);

    // A due tick and a pending stop: over many tries both outcomes occur.
    int ticks = 0, stops = 0;
    for (int i = 0; i < 200; ++i) {
      IntervalTimer t(ex, std::chrono::seconds(3600));
      auto [s, r] = make_watch(ex);
      s.send(true);
      (co_await wait_tick_or_stop(t, r) == LoopEvent::tick ? ticks : stops)++;
    }
    EXPECT_GT(ticks, 0);
    EXPECT_GT(stops, 0);
  });
}

TEST(MinutesPeriod, LargeIntervalsDoNotOverflow) {
  // One minute gives 60, so the period counts seconds. Zero falls back to the default period, and
  // the largest 32-bit value must still give a positive count rather than wrapping.
  EXPECT_EQ(minutes_period(1).count(), 60);
  EXPECT_EQ(minutes_period(0), minutes_period(kDefaultIntervalMinutes)) << "never a zero period";
  EXPECT_GT(minutes_period(4294967295u).count(), 0);
}

TEST(WatchFlag, ACancelledWaitDoesNotSwallowALaterWakeUp) {
  asio::thread_pool pool(2);
  auto [tx, rx] = make_watch(pool.get_executor());
  std::promise<void> woke;
  auto future = woke.get_future();
  asio::co_spawn(
      pool,
      [](WatchReceiver& r, std::promise<void>& done) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 20; ++i) {  // waits that a timer cancels
          asio::steady_timer t(ex, 1ms);
          co_await (r.wait() || t.async_wait(asio::use_awaitable));
        }
        co_await r.wait();
        done.set_value();
      }(rx, woke),
      asio::detached);
  // The sleep gives the coroutine time to finish its twenty cancelled waits and block on the last
  // wait. If a cancelled registration swallowed the wake-up, the future would time out after 10 s.
  std::this_thread::sleep_for(100ms);
  tx.send(true);
  EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
  pool.stop();
  pool.join();
}
