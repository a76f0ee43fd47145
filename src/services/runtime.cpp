#include "services/runtime.hpp"

namespace twk {

bool coin_flip() {
  static thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1u) != 0;
}

std::pair<StopSender, StopReceiver> make_stop_channel(const Executor& ex) {
  auto ch = std::make_shared<Notifier>(ex, 1);
  return {StopSender(ch), StopReceiver(ch)};
}

StopReceiver spawn_watched(const Executor& ex, asio::awaitable<void> task) {
  auto [done_tx, done_rx] = make_stop_channel(ex);
  // The sender goes with the task's frame, so the receiver completes on any end, exceptions too.
  asio::co_spawn(
      ex,
      [](asio::awaitable<void> t, StopSender done) -> asio::awaitable<void> {
        co_await std::move(t);
        done.send();
      }(std::move(task), std::move(done_tx)),
      asio::detached);
  return std::move(done_rx);
}

asio::awaitable<void> wait_at_most(StopReceiver& done, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await (done.wait() || timer.async_wait(asio::use_awaitable));
}

// ---- watch

void WatchState::notify_locked() {
  for (auto& w : waiters)
    if (auto n = w.lock()) n->try_send(asio::error_code{}, true);
  waiters.clear();
}

void WatchState::release_waiter(const Notifier* note) {
  std::lock_guard lock(mutex);
  std::erase_if(waiters, [note](const std::weak_ptr<Notifier>& w) {
    const auto n = w.lock();
    return !n || n.get() == note;
  });
}

std::size_t WatchState::live_receivers_locked() {
  std::erase_if(receivers, [](const std::weak_ptr<void>& w) { return w.expired(); });
  return receivers.size();
}

WatchSender::WatchSender(std::shared_ptr<WatchState> s) : s_(std::move(s)) {
  std::lock_guard lock(s_->mutex);
  ++s_->senders;
}

WatchSender::WatchSender(const WatchSender& other) : s_(other.s_) {
  if (s_) {
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
}

WatchSender& WatchSender::operator=(WatchSender&& other) noexcept {
  if (this != &other) {
    reset();
    s_ = std::move(other.s_);
  }
  return *this;
}

WatchSender::~WatchSender() { reset(); }

void WatchSender::reset() {
  if (!s_) return;
  {
    std::lock_guard lock(s_->mutex);
    if (--s_->senders == 0) {
      s_->closed = true;
      s_->notify_locked();
    }
  }
  s_.reset();
}

bool WatchSender::send(bool value) {
  if (!s_) return false;
  std::lock_guard lock(s_->mutex);
  if (s_->live_receivers_locked() == 0) return false;
  s_->value = value;
  ++s_->version;
  s_->notify_locked();
  return true;
}

std::size_t WatchSender::receiver_count() const {
  if (!s_) return 0;
  std::lock_guard lock(s_->mutex);
  return s_->live_receivers_locked();
}

WatchReceiver::WatchReceiver(std::shared_ptr<WatchState> s, const Executor&, std::uint64_t seen)
    : s_(std::move(s)), token_(std::make_shared<int>(0)), seen_(seen) {
  std::lock_guard lock(s_->mutex);
  s_->receivers.push_back(token_);
}

WatchReceiver WatchReceiver::clone(const Executor& ex) const {
  return WatchReceiver(s_, ex, seen_);
}

bool WatchReceiver::value() const {
  std::lock_guard lock(s_->mutex);
  return s_->value;
}

bool WatchReceiver::ready() const {
  std::lock_guard lock(s_->mutex);
  return s_->version != seen_ || s_->closed;
}

void WatchReceiver::mark_seen() {
  std::lock_guard lock(s_->mutex);
  seen_ = s_->version;
}

asio::awaitable<void> WatchReceiver::wait() {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // A channel of its own for every wait: a cancelled wait leaves nothing behind that could
    // swallow the wake-up meant for a later one.
    auto note = std::make_shared<Notifier>(ex, 1);
    {
      std::lock_guard lock(s_->mutex);
      if (s_->version != seen_ || s_->closed) break;
      s_->waiters.push_back(note);
    }
    // However this wait ends (woken, cancelled, or its frame destroyed), its entry goes with it:
    // a loop that waits once per connection must not leave one entry per pass behind.
    struct Release {
      std::shared_ptr<WatchState> state;
      const Notifier* note;
      ~Release() { state->release_waiter(note); }
    } release{s_, note.get()};
    auto [ec, unused] =
        co_await note->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    (void)unused;
    // Anything but a plain wake-up means this wait was cancelled.
    if (ec) throw asio::system_error(ec);
  }
}

std::size_t WatchReceiver::pending_waits() const {
  std::lock_guard lock(s_->mutex);
  return s_->waiters.size();
}

asio::awaitable<void> WatchReceiver::changed() {
  co_await wait();
  mark_seen();
}

std::pair<WatchSender, WatchReceiver> make_watch(const Executor& ex, bool initial) {
  auto s = std::make_shared<WatchState>();
  s->value = initial;
  WatchSender tx(s);
  WatchReceiver rx(s, ex, 0);
  return {std::move(tx), std::move(rx)};
}

// ---- timer

std::chrono::seconds minutes_period(std::uint32_t minutes) {
  // Beyond about a century the timer would overflow the clock; such a period never elapses anyway.
  constexpr std::int64_t kMaxSeconds = 100LL * 365 * 24 * 3600;
  const std::int64_t s = static_cast<std::int64_t>(corrected_interval(minutes)) * 60;
  return std::chrono::seconds(s < kMaxSeconds ? s : kMaxSeconds);
}

IntervalTimer::IntervalTimer(const Executor& ex, clock::duration period)
    : timer_(ex), period_(period), next_(clock::now()) {}

asio::awaitable<void> IntervalTimer::wait_due() {
  if (due()) co_return;
  timer_.expires_at(next_);
  co_await timer_.async_wait(asio::use_awaitable);
}

asio::awaitable<void> IntervalTimer::tick() {
  co_await wait_due();
  consume();
}

}  // namespace twk
