#include "services/log_event.hpp"

#include <exception>
#include <utility>

namespace twk {

LogEvent LogEvent::make(std::string_view key, std::optional<nlohmann::ordered_json> params,
                        std::string_view level) {
  return LogEvent{std::string(key), std::move(params), std::string(level)};
}

std::string LogEvent::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["key"] = key;
  if (params) out["params"] = *params;
  out["level"] = level;
  // Compact, non-ASCII as it is; a stray invalid byte becomes U+FFFD instead of an exception.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void emit_log(EventSink& sink, std::string_view event, const LogEvent& log) {
  try {
    sink.emit(event, log.to_json());
  } catch (const std::exception&) {
    // Nobody listening, or the shell refused the event: the work it reports goes on regardless.
  }
}

}  // namespace twk
