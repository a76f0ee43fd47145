#pragma once
// Small task primitives on top of Asio: the one-shot stop channel, the watch flag, the interval
// timer with burst catch-up, and the random-order wait between a tick and a stop.
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

namespace twk {

using Executor = asio::any_io_executor;
using Notifier = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// A fair coin for the random order in which ready branches are looked at.
bool coin_flip();

// ---- One-shot stop channel: sending completes the receiver, and so does dropping the sender.

class StopReceiver;

class StopSender {
 public:
  StopSender() = default;
  explicit StopSender(std::shared_ptr<Notifier> ch) : ch_(std::move(ch)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept {
    if (this != &other) {
      close();
      ch_ = std::move(other.ch_);
    }
    return *this;
  }
  ~StopSender() { close(); }
  void send() { close(); }
  explicit operator bool() const { return ch_ != nullptr; }

 private:
  void close() {
    if (ch_) ch_->close();
    ch_.reset();
  }
  std::shared_ptr<Notifier> ch_;
};

class StopReceiver {
 public:
  StopReceiver() = default;
  explicit StopReceiver(std::shared_ptr<Notifier> ch) : ch_(std::move(ch)) {}
  StopReceiver(StopReceiver&&) noexcept = default;
  StopReceiver& operator=(StopReceiver&&) noexcept = default;

  bool ready() const { return !ch_ || !ch_->is_open(); }
  // Completes once the stop was sent or the sender dropped. Cancellable.
  asio::awaitable<void> wait() {
    if (ready()) co_return;
    auto [ec, unused] =
        co_await ch_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    (void)unused;
    // Completing while the channel is still open means the wait itself was cancelled.
    if (ch_->is_open()) throw asio::system_error(ec ? ec : asio::error::operation_aborted);
  }

 private:
  std::shared_ptr<Notifier> ch_;
};

std::pair<StopSender, StopReceiver> make_stop_channel(const Executor& ex);

// Starts `task` on `ex`; the receiver completes once the task has ended, however it ended.
StopReceiver spawn_watched(const Executor& ex, asio::awaitable<void> task);
// Waits until `done` completes, at most `limit`; a task still running then is left to itself.
asio::awaitable<void> wait_at_most(StopReceiver& done, std::chrono::steady_clock::duration limit);

// ---- Watch flag: a boolean whose changes every receiver sees by version; closing counts as a
// change. The channel closes when its last sender goes.

struct WatchState {
  std::mutex mutex;
  bool value = false;
  std::uint64_t version = 0;
  std::size_t senders = 0;
  bool closed = false;
  std::vector<std::weak_ptr<void>> receivers;    // one token per live receiver
  std::vector<std::weak_ptr<Notifier>> waiters;  // one fresh channel per pending wait

  // Wakes every pending wait; each looks at the state again and registers anew if need be.
  void notify_locked();
  // Takes back the registration of a wait that has ended, however it ended.
  void release_waiter(const Notifier* note);
  std::size_t live_receivers_locked();
};

class WatchReceiver;

class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<WatchState> s);
  WatchSender(const WatchSender& other);
  WatchSender& operator=(const WatchSender&) = delete;
  WatchSender(WatchSender&& other) noexcept : s_(std::move(other.s_)) {}
  WatchSender& operator=(WatchSender&& other) noexcept;
  ~WatchSender();

  // Sets the value; returns false (and sets nothing) when no receiver exists.
  bool send(bool value);
  std::size_t receiver_count() const;
  void reset();

 private:
  std::shared_ptr<WatchState> s_;
};

class WatchReceiver {
 public:
  WatchReceiver() = default;
  // `ex` is accepted for symmetry with the other primitives; waits run on their caller's executor.
  WatchReceiver(std::shared_ptr<WatchState> s, const Executor& ex, std::uint64_t seen);
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

  // A second receiver that has seen exactly what this one has.
  WatchReceiver clone(const Executor& ex) const;
  bool value() const;
  // A change since this receiver last marked one seen, or the channel closed.
  bool ready() const;
  // Waits until ready() without marking anything seen. Cancellable.
  asio::awaitable<void> wait();
  // Waits until ready() and marks the current version seen.
  asio::awaitable<void> changed();
  void mark_seen();
  // Waits registered on the channel and not yet woken, of every receiver.
  std::size_t pending_waits() const;

 private:
  std::shared_ptr<WatchState> s_;
  std::shared_ptr<void> token_;
  std::uint64_t seen_ = 0;
};

std::pair<WatchSender, WatchReceiver> make_watch(const Executor& ex, bool initial = false);

// ---- Interval timer: first tick due at once, then on the fixed grid start + k * period; ticks
// that fell due meanwhile fire back to back.

class IntervalTimer {
 public:
  using clock = std::chrono::steady_clock;
  IntervalTimer(const Executor& ex, clock::duration period);

  bool due() const { return clock::now() >= next_; }
  // Waits until the next tick is due without taking it. Cancellable.
  asio::awaitable<void> wait_due();
  // Takes the due tick.
  void consume() { next_ += period_; }
  // Waits for the next tick and takes it.
  asio::awaitable<void> tick();

 private:
  asio::steady_timer timer_;
  clock::duration period_;
  clock::time_point next_;
};

// What a zero interval is corrected to: no loop ever runs with a zero period.
inline constexpr std::uint32_t kDefaultIntervalMinutes = 60;

// The one rule for every refresh interval (console, commands, tray, loops): 0 minutes means the
// default; any other value is taken as it is.
constexpr std::uint32_t corrected_interval(std::uint32_t minutes) {
  return minutes == 0 ? kDefaultIntervalMinutes : minutes;
}

// Period of an interval given in minutes, after corrected_interval, computed without overflow.
std::chrono::seconds minutes_period(std::uint32_t minutes);

enum class LoopEvent { tick, stop };

// One wait of a loop: the next tick or the stop, whichever is ready first; when both are ready at
// a wake-up a fresh coin decides. A stop that wins is not marked seen.
template <class Stop>
asio::awaitable<LoopEvent> wait_tick_or_stop(IntervalTimer& timer, Stop& stop) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    const bool stop_first = coin_flip();
    const bool stop_ready = stop.ready();
    const bool tick_ready = timer.due();
    if (stop_ready && (stop_first || !tick_ready)) co_return LoopEvent::stop;
    if (tick_ready) {
      timer.consume();
      co_return LoopEvent::tick;
    }
    co_await (timer.wait_due() || stop.wait());
  }
}

}  // namespace twk
