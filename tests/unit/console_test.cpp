#include <gtest/gtest.h>

#include <regex>

#include "cli/console.hpp"
#include "services/log_event.hpp"

using namespace twk;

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
