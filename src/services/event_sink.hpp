#pragma once
// Where engine tasks report: the desktop shell, the console and tests each provide one.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace twk {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers the event's JSON payload to every listener. Failures are the sink's own affair.
  virtual void emit(std::string_view event, std::string_view json) = 0;
};

// Keeps every event in order; safe to use from several threads.
class RecordingEventSink : public EventSink {
 public:
  using Event = std::pair<std::string, std::string>;  // name, JSON payload

  void emit(std::string_view event, std::string_view json) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, json);
    changed_.notify_all();
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits until at least `count` events arrived or the time is up; gives what is there.
  std::vector<Event> wait_for(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace twk
