#pragma once
// The desktop face's two role states and the lock that guards each: the stop sender of the
// running client loop and of the running server task.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "services/runtime.hpp"

namespace twk {

struct ClientState {
  // Fires (or, dropped, closes) the stop channel of the running client loop.
  std::optional<StopSender> stop_sender;
};

struct ServerState {
  // The same for the running server task.
  std::optional<StopSender> stop_sender;
};

// A mutex that owns its value and remembers, for good, that a holder failed: when an exception
// leaves a scope that holds the lock, the lock becomes poisoned. A later locker is told so and can
// still reach the value; what it does then is its own decision.
template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          poisoned_(other.poisoned_),
          unwinding_(other.unwinding_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > unwinding_) owner_->poisoned_ = true;
    }

    // Whether the lock was poisoned when it was taken.
    bool poisoned() const { return poisoned_; }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex& owner)
        : owner_(&owner),
          lock_(owner.mutex_),
          poisoned_(owner.poisoned_.load()),
          unwinding_(std::uncaught_exceptions()) {}

    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    bool poisoned_;
    int unwinding_;  // exceptions already in flight when the lock was taken
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  Guard lock() { return Guard(*this); }
  bool is_poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

using ClientStateLock = PoisonMutex<ClientState>;
using ServerStateLock = PoisonMutex<ServerState>;

// What a start or stop answers when a holder of the lock failed.
inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

// Takes the stored sender, if any, and fires it; a sender whose task has ended already fires
// without effect. The caller holds the lock.
inline void fire_stored_sender(std::optional<StopSender>& slot) {
  if (std::optional<StopSender> sender = std::exchange(slot, std::nullopt))
    if (*sender) sender->send();
}

}  // namespace twk
