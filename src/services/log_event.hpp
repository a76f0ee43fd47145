#pragma once
// The payload of "client-log" and "server-log".
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "services/event_sink.hpp"

namespace twk {

inline constexpr std::string_view kClientLogEvent = "client-log";
inline constexpr std::string_view kServerLogEvent = "server-log";

struct LogEvent {
  std::string key;
  std::optional<nlohmann::ordered_json> params;
  std::string level;

  static LogEvent make(std::string_view key, std::optional<nlohmann::ordered_json> params,
                       std::string_view level);
  // Compact JSON: key, params (left out when absent), level.
  std::string to_json() const;
};

// Emits a log event on `event`; a failing sink is ignored.
void emit_log(EventSink& sink, std::string_view event, const LogEvent& log);

}  // namespace twk
