#pragma once
// The command line.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace twk {

struct CliArgs {
  std::optional<std::string> mode;
  std::uint32_t interval = 60;
  std::uint16_t port = 9898;
  std::string url;
  std::optional<std::string> templ;  // --template
  std::optional<std::string> lang;   // accepted, never read

  // Parses the process arguments. Help and version end the process with 0, errors with 2.
  static CliArgs parse(int argc, char** argv);

  // What parsing decided, for callers that must not exit (tests).
  struct Outcome {
    enum class Kind { args, short_help, long_help, version, error } kind = Kind::args;
    std::string text;  // help, version or error output
  };
  static Outcome try_parse(const std::vector<std::string>& arguments, CliArgs& out);
};

std::string short_help_text();
std::string long_help_text();

}  // namespace twk
