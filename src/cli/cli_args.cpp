/*
 * Turns the process arguments into CliArgs through CLI11, while writing its own help, version and
 * error texts. try_parse first scans the raw words for help and version. It then lets CLI11 read
 * every option as a string. After that, decimal_value re-reads interval and port, so only plain
 * decimals within u32 and u16 pass. parse maps the outcome to output and an exit code. Both help
 * texts come from option_docs with the -h and -V rows appended.
 */
#include "cli/cli_args.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "services/hosts_sources.hpp"
#include "services/landing_page.hpp"

namespace twk {
namespace {

constexpr const char* kName = "tarnwick";
// Heads the short help and is also CLI11's description; kLongAbout appears only in the long help.
constexpr const char* kAbout = "Tarnwick synchronization tool / Tarnwick 同步工具";
constexpr const char* kLongAbout =
    "A tool to help researchers and learners access Github faster by syncing DNS hosts.\n"
    "为解决研究及学习人员访问 Github 过慢或其他问题而提供的 Tarnwick 同步工具";
constexpr const char* kShortHelpFlag = "Print help (see more with '--help')";
constexpr const char* kLongHelpFlag = "Print help (see a summary with '-h')";
constexpr const char* kVersionFlag = "Print version";

// One row of both help texts; a default is printed as "[default: ...]" only when it is not empty.
struct OptionDoc {
  const char* flags;  // "-m, --mode <MODE>"
  const char* help;
  std::string default_value;  // empty: none shown
};

// These defaults are text only and must match the values try_parse starts from: "60", "9898" and
// kPrimaryListUrl.
std::vector<OptionDoc> option_docs() {
  return {
      {"-m, --mode <MODE>",
       "Start mode: client or server (omit for GUI mode) 启动模式: client（客户端）或 "
       "server（服务端），不指定则启动 GUI",
       ""},
      {"-i, --interval <INTERVAL>", "Fetch interval in minutes 获取 hosts 的间隔时间（分钟）",
       "60"},
      {"-p, --port <PORT>", "Server mode: listening port 服务端模式监听端口", "9898"},
      {"-u, --url <URL>", "Client mode: remote hosts URL 客户端模式远程 hosts 获取链接",
       std::string(kPrimaryListUrl)},
      {"-t, --template <TEMPLATE>",
       "Server mode: custom HTML template file path 服务端模式自定义 HTML 模板文件路径", ""},
      {"-l, --lang <LANG>", "Interface language (zh-CN, en-US, ja-JP) 界面语言", ""},
  };
}

constexpr const char* kUsage = "Usage: tarnwick [OPTIONS]\n";

std::size_t display_width(std::string_view s) {
  // Code points; wide characters never appear in the flag column.
  std::size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so a three-byte character
  // counts as 1.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string pad(std::string_view s, std::size_t width) {
  std::string out(s);
  // Pads to the width in code points; a longer text is left as it is, never cut.
  for (std::size_t w = display_width(s); w < width; ++w) out += ' ';
  return out;
}

// A whole number in decimal digits only (leading zeros allowed, an optional "+"), at most `max`.
// The option parser's own conversion would read "010" as octal and "0x10" as hexadecimal.
std::optional<std::uint64_t> decimal_value(std::string_view text, std::uint64_t max) {
  // Worked cases: "+010" gives 10, "0x10" stops at 'x', and "" or "+" alone fail. The check after
  // each digit keeps value at most max before the next multiply, so value*10+9 cannot overflow 64
  // bits for the u32 and u16 limits used here. For example, with max 65535, "65536" fails at its
  // last digit.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

std::string parse_error(const std::string& message) {
  return "error: " + message + "\n\n" + kUsage + "\nFor more information, try '--help'.\n";
}

std::string version_text() { return std::string(kName) + " " + std::string(kVersion) + "\n"; }

}  // namespace

// One line per option, with the flags padded to the widest flag and then two spaces before the
// help.
std::string short_help_text() {
  auto docs = option_docs();
  docs.push_back({"-h, --help", kShortHelpFlag, ""});
  docs.push_back({"-V, --version", kVersionFlag, ""});
  std::size_t width = 0;
  for (const auto& d : docs) width = std::max(width, display_width(d.flags));
  std::string out = std::string(kAbout) + "\n\n" + kUsage + "\nOptions:\n";
  for (const auto& d : docs) {
    out += "  " + pad(d.flags, width) + "  " + d.help;
    if (!d.default_value.empty()) out += " [default: " + d.default_value + "]";
    out += "\n";
  }
  return out;
}

// The flags go on their own line and the help is indented ten spaces. A default gets its own
// paragraph, and a blank line separates entries but does not follow the last one.
std::string long_help_text() {
  auto docs = option_docs();
  docs.push_back({"-h, --help", kLongHelpFlag, ""});
  docs.push_back({"-V, --version", kVersionFlag, ""});
  std::string out = std::string(kLongAbout) + "\n\n" + kUsage + "\nOptions:\n";
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const auto& d = docs[i];
    out += std::string("  ") + d.flags + "\n          " + d.help + "\n";
    if (!d.default_value.empty()) out += "\n          [default: " + d.default_value + "]\n";
    if (i + 1 < docs.size()) out += "\n";
  }
  return out;
}

// out is written only on success, so after help, version or an error the caller's CliArgs is
// unchanged.
CliArgs::Outcome CliArgs::try_parse(const std::vector<std::string>& arguments, CliArgs& out) {
  CLI::App app{kAbout, kName};
  // Called without arguments this removes CLI11's built-in help flag, which frees -h and --help to
  // be two separate flags below. Unknown words are errors, and "/x" is not taken as an option.
  app.set_help_flag();
  app.allow_extras(false);
  app.allow_windows_style_options(false);

  bool short_help = false, long_help = false, version = false;
  // Interval and port start as strings so that the raw text reaches decimal_value instead of
  // CLI11's own conversion.
  std::string mode, url = std::string(kPrimaryListUrl), templ, lang;
  std::string interval = "60", port = "9898";

  // The kept option pointers let count() tell an option that was given from one left out, so
  // "--mode ''" still sets mode to an empty string.
  auto* o_mode = app.add_option("-m,--mode", mode)->type_name("MODE");
  app.add_option("-i,--interval", interval)->type_name("INTERVAL");
  app.add_option("-p,--port", port)->type_name("PORT");
  app.add_option("-u,--url", url)->type_name("URL");
  auto* o_templ = app.add_option("-t,--template", templ)->type_name("TEMPLATE");
  auto* o_lang = app.add_option("-l,--lang", lang)->type_name("LANG");
  app.add_flag("-h", short_help);
  app.add_flag("--help", long_help);
  app.add_flag("-V,--version", version);

  // Help and version win over everything else on the line, as long as they are there.
  for (const auto& a : arguments) {
    if (a == "-h") return {Outcome::Kind::short_help, short_help_text()};
    if (a == "--help") return {Outcome::Kind::long_help, long_help_text()};
    if (a == "-V" || a == "--version") return {Outcome::Kind::version, version_text()};
    if (a == "--") break;
  }

  // CLI11's vector overload takes the arguments last-first, so the list is reversed before it.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return {Outcome::Kind::error, parse_error(e.what())};
  }

  // Flags the scan above cannot see, combined ones such as "-hV" or "-Vmserver", count as well.
  if (short_help) return {Outcome::Kind::short_help, short_help_text()};
  if (long_help) return {Outcome::Kind::long_help, long_help_text()};
  if (version) return {Outcome::Kind::version, version_text()};

  // Zero passes here; run_cli later replaces an interval that corrected_interval changes.
  const auto interval_value = decimal_value(interval, UINT32_MAX);
  if (!interval_value) {
    return {Outcome::Kind::error,
            parse_error("invalid value '" + interval +
                        "' for '--interval <INTERVAL>': expected a whole number from 0 to " +
                        std::to_string(UINT32_MAX))};
  }
  const auto port_value = decimal_value(port, UINT16_MAX);
  if (!port_value) {
    return {Outcome::Kind::error,
            parse_error("invalid value '" + port +
                        "' for '--port <PORT>': expected a whole number from 0 to " +
                        std::to_string(UINT16_MAX))};
  }

  // Starts from a default CliArgs so that options left out stay empty; url is always set, to
  // kPrimaryListUrl when not given.
  out = CliArgs{};
  if (o_mode->count() > 0) out.mode = mode;
  out.interval = static_cast<std::uint32_t>(*interval_value);
  out.port = static_cast<std::uint16_t>(*port_value);
  out.url = url;
  if (o_templ->count() > 0) out.templ = templ;
  if (o_lang->count() > 0) out.lang = lang;
  return {};
}

CliArgs CliArgs::parse(int argc, char** argv) {
  std::vector<std::string> arguments;
  // argv[0] is skipped.
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  CliArgs args;
  const Outcome outcome = try_parse(arguments, args);
  // Errors go to stderr with code 2; the three help and version kinds fall to default, which
  // writes to stdout and exits with 0.
  switch (outcome.kind) {
    case Outcome::Kind::args:
      return args;
    case Outcome::Kind::error:
      std::fputs(outcome.text.c_str(), stderr);
      std::fflush(stderr);
      std::exit(2);
    default:
      std::fputs(outcome.text.c_str(), stdout);
      std::fflush(stdout);
      std::exit(0);
  }
}

}  // namespace twk
