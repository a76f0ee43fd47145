#pragma once
// Where engine tasks report: the desktop shell, the console and tests each provide one.
#include <string_view>

namespace twk {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers the event's JSON payload to every listener. Failures are the sink's own affair.
  virtual void emit(std::string_view event, std::string_view json) = 0;
};

}  // namespace twk
