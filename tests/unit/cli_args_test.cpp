/*
 * Checks that CliArgs::try_parse accepts --interval and --port only as plain decimal numbers
 * within the range of their types, and that every other spelling comes back as an error whose text
 * starts with "error: " and ends with the help hint. An option that is not given keeps its
 * default: the first accepted case shows 60 for the interval and 9898 for the port.
 */
#include "cli/cli_args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace twk;

namespace {

TEST(CliArgsNumbers, DecimalDigitsOnly) {
  struct Case {
    std::vector<std::string> args;
    std::uint32_t interval;
    std::uint16_t port;
  };
  // Leading zeros and a single '+' are accepted, and the digits are read as decimal: "010" gives
  // 10, not octal 8, and "08080" gives 8080.
  const Case accepted[] = {
      {{"-m", "client"}, 60, 9898},
      {{"-i", "010", "-p", "08080"}, 10, 8080},
      {{"-i", "+7", "-p", "+0"}, 7, 0},
      {{"--interval=4294967295", "--port=65535"}, 4294967295u, 65535},
      {{"-i", "0000000000000000000001"}, 1, 9898},
  };
  for (const auto& c : accepted) {
    CliArgs out;
    const auto outcome = CliArgs::try_parse(c.args, out);
    ASSERT_EQ(outcome.kind, CliArgs::Outcome::Kind::args) << c.args[0] << " " << outcome.text;
    EXPECT_EQ(out.interval, c.interval) << c.args[1];
    EXPECT_EQ(out.port, c.port) << c.args[1];
  }

  // Each of these is refused: a hex, binary or exponent spelling, an empty value, a '-' sign, a
  // '+' with no digits or a doubled '+', a space on either side, a decimal point, or one past the
  // type's maximum.
  const std::vector<std::string> refused[] = {
      {"-i", "0x10"}, {"-i", ""},        {"-p", ""},          {"-i", "-1"},   {"-i", "1e3"},
      {"-i", " 5"},   {"-i", "5 "},      {"-p", "65536"},     {"-p", "0x1F"}, {"-i", "+"},
      {"-i", "++1"},  {"-p", "0b1"},     {"-i", "4294967296"}, {"-p", "8080.0"},
  };
  for (const auto& args : refused) {
    CliArgs out;
    const auto outcome = CliArgs::try_parse(args, out);
    EXPECT_EQ(outcome.kind, CliArgs::Outcome::Kind::error) << args[0] << " '" << args[1] << "'";
    EXPECT_TRUE(outcome.text.starts_with("error: ")) << outcome.text;
    EXPECT_TRUE(outcome.text.ends_with("For more information, try '--help'.\n")) << outcome.text;
  }
  CliArgs out;
  // The whole message is compared, so the wording, the range in it and the usage line are all
  // fixed here.
  EXPECT_EQ(CliArgs::try_parse({"-i", "0x10"}, out).text,
            "error: invalid value '0x10' for '--interval <INTERVAL>': expected a whole number from "
            "0 to 4294967295\n\nUsage: tarnwick [OPTIONS]\n\nFor more information, try '--help'.\n");
}

}  // namespace
