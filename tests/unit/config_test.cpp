/*
 * Exercises AppConfig's two serial forms and the file store built on them. The YAML tests check
 * that to_yaml writes a fixed default text and quotes or block-styles any string that would
 * otherwise read back as another type, and that from_yaml accepts or refuses documents with set
 * error wording. The JSON tests do the same for to_json and from_json, including array-shaped
 * records. The ConfigStore fixture points HOME at a fresh temporary folder, so load_app_config and
 * save_app_config work on .tarnwick/config.yml there; it checks which bad files are left untouched
 * and that a save replaces the file whole.
 */
#include "services/config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "services/text.hpp"
#include "test_support.hpp"

namespace twk {
// Lets gtest print a failing AppConfig comparison as compact JSON; it sits in AppConfig's
// namespace so argument-dependent lookup finds it.
void PrintTo(const AppConfig& config, std::ostream* os) { *os << config.to_json(); }
}  // namespace twk

using namespace twk;
namespace fs = std::filesystem;

namespace {

// Exact text to_yaml gives for a default AppConfig: keys in declaration order, nested records
// indented two spaces, and empty strings written as ''. The store tests also compare the file
// created on first load against it.
const std::string kDefaultYaml =
    "lang: zh-CN\n"
    "close_to_tray: true\n"
    "client:\n"
    "  interval: 60\n"
    "  method: official\n"
    "  select_origin: Tarnwick\n"
    "  custom_url: ''\n"
    "  auto_fetch: false\n"
    "server:\n"
    "  interval: 60\n"
    "  port: 9898\n"
    "  template_path: ''\n";

// Compact default JSON with no whitespace, in the same field order as the YAML form.
const std::string kDefaultJson =
    R"({"lang":"zh-CN","close_to_tray":true,"client":{"interval":60,"method":"official",)"
    R"("select_origin":"Tarnwick","custom_url":"","auto_fetch":false},)"
    R"("server":{"interval":60,"port":9898,"template_path":""}})";

// Starts from defaults and applies one edit, so each case lists only the fields that differ.
AppConfig with(const std::function<void(AppConfig&)>& change) {
  AppConfig c;
  change(c);
  return c;
}

// ---------------------------------------------------------------------------------------------
// The YAML form.

TEST(ConfigYaml, DefaultRecordIsWrittenExactly) {
  auto yaml = AppConfig{}.to_yaml();
  // Streaming the error makes a refused write show its reason instead of a bare false.
  ASSERT_TRUE(yaml) << yaml.error();
  EXPECT_EQ(*yaml, kDefaultYaml);
}

TEST(ConfigYaml, EveryTextReadsBackUnchangedInItsExpectedForm) {
  struct Case {
    std::string text;
    std::string form;  // how the value is written (empty: not checked)
  };
  // Each text is one a plain scalar would misread: number, boolean and null spellings, a date,
  // edge spaces, leading indicator characters, ': ' or ' #' inside, document markers, and
  // controls. An inner single quote is doubled, so 'quoted' becomes '''quoted'''. Newlines force
  // block style: |- strips the final newline, | keeps one, and |+ keeps all of them.
  const std::vector<Case> cases = {
      {"en-US", "en-US"},
      {R"(C:\Users\张三\模板.html)", R"(C:\Users\张三\模板.html)"},
      {"https://example.org/hosts?a=1#frag", "https://example.org/hosts?a=1#frag"},
      {"/home/u/my template.html", "/home/u/my template.html"},
      {"", "''"},
      {"123", "'123'"},
      {"0x1F", "'0x1F'"},
      {"1.5", "'1.5'"},
      {"1e3", "'1e3'"},
      {".inf", "'.inf'"},
      {"-.INF", "'-.INF'"},
      {".NaN", "'.NaN'"},
      {"0o17", "'0o17'"},
      {"true", "'true'"},
      {"False", "'False'"},
      {"yes", "'yes'"},
      {"OFF", "'OFF'"},
      {"~", "'~'"},
      {"null", "'null'"},
      {"NULL", "'NULL'"},
      {"2024-01-02", "'2024-01-02'"},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"a: b", "'a: b'"},
      {"ends:", "'ends:'"},
      {"#x", "'#x'"},
      {"a #b", "'a #b'"},
      {"- x", "'- x'"},
      {"it's", "it's"},
      {"'quoted'", "'''quoted'''"},
      {"\"dq\"", "'\"dq\"'"},
      {"[a, b]", "'[a, b]'"},
      {"{a: b}", "'{a: b}'"},
      {"*ref", "'*ref'"},
      {"&anchor", "'&anchor'"},
      {"!tag", "'!tag'"},
      {"%x", "'%x'"},
      {"@x", "'@x'"},
      {"`x", "'`x'"},
      {"|x", "'|x'"},
      {">x", "'>x'"},
      {"?x", "'?x'"},
      {"tab\there", ""},
      {"---", ""},
      {"...", ""},
      {"multi\nline", "|-"},
      {"trailing\n", "|"},
      {"two trailing\n\n", "|+"},
      {"\n\nleading newlines", ""},
      {"\n", ""},
      {"\n\n", ""},
      {"  indented\nfirst line", ""},
      {"\n  indented after an empty line", ""},
      {"a\n   \nspaces-only line", ""},
      {"crlf\r\nline", ""},
      {"bell\a and del\x7f", ""},
      {"nel\u0085 ls\u2028 bom\ufeff", ""},
      {"a\0b", ""},
      {"back\\slash \"and\" 'quotes'\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "text: " << ::testing::PrintToString(c.text));
    // The same text goes into one top-level and two nested fields, so quoting is checked at both
    // indentation levels.
    const AppConfig config = with([&](AppConfig& a) {
      a.lang = c.text;
      a.client.custom_url = c.text;
      a.server.template_path = c.text;
    });
    auto yaml = config.to_yaml();
    ASSERT_TRUE(yaml) << yaml.error();
    // Forms starting with | are block headers; only the lang line is searched for them, and the
    // body lines after them are left to the round trip.
    if (!c.form.empty() && c.form[0] != '|') {
      EXPECT_NE(yaml->find("lang: " + c.form + "\n"), std::string::npos) << *yaml;
      EXPECT_NE(yaml->find("  template_path: " + c.form + "\n"), std::string::npos) << *yaml;
    } else if (!c.form.empty()) {
      EXPECT_NE(yaml->find("lang: " + c.form + "\n"), std::string::npos) << *yaml;
    }
    // Reading back must give the identical record; for cases with an empty form, such as tabs, CR
    // LF, NUL or Unicode separators, this is the only check.
    auto back = AppConfig::from_yaml(*yaml);
    ASSERT_TRUE(back) << back.error() << "\n" << *yaml;
    EXPECT_EQ(*back, config) << *yaml;
  }
}

TEST(ConfigYaml, NumbersAndFlagsRoundTrip) {
  const AppConfig config = with([](AppConfig& a) {
    a.close_to_tray = false;
    a.client.interval = 0;
    a.client.auto_fetch = true;
    // The largest u32 and a port of 0 cover both ends of the unsigned ranges.
    a.server.interval = 4294967295u;
    a.server.port = 0;
  });
  auto yaml = config.to_yaml();
  ASSERT_TRUE(yaml);
  // Zero must be written out as a plain 0, not dropped or quoted.
  EXPECT_NE(yaml->find("  interval: 0\n"), std::string::npos);
  auto back = AppConfig::from_yaml(*yaml);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, config);
}

TEST(ConfigYaml, TextThatIsNotUtf8IsRefusedRatherThanWritten) {
  // 0xff never occurs in well-formed UTF-8, so the write fails and the error names the field
  // holding the bad text.
  const AppConfig config = with([](AppConfig& a) { a.server.template_path = "bad\xff"; });
  auto yaml = config.to_yaml();
  ASSERT_FALSE(yaml);
  EXPECT_NE(yaml.error().find("template_path"), std::string::npos) << yaml.error();
}

TEST(ConfigYaml, AcceptedDocuments) {
  struct Case {
    std::string yaml;
    AppConfig expected;
  };
  const std::vector<Case> cases = {
      {"", AppConfig{}},
      {"  \n# only a comment\n\n", AppConfig{}},
      {"---\n", AppConfig{}},
      {"lang: en-US\n", with([](AppConfig& a) { a.lang = "en-US"; })},
      {"\xEF\xBB\xBFlang: en-US\r\nclient:\r\n", with([](AppConfig& a) { a.lang = "en-US"; })},
      {"client:\nserver:\n  port: 0\n", with([](AppConfig& a) { a.server.port = 0; })},
      {"client: # nothing here\nlang: x\n", with([](AppConfig& a) { a.lang = "x"; })},
      {"client:\nnull: 1\n", AppConfig{}},  // the next key is not the value of `client`
      {"{lang: x, client: {interval: 5}, server: {}}", with([](AppConfig& a) {
         // Flow style is read like block style, and unlisted nested keys keep their defaults.
         a.lang = "x";
         a.client.interval = 5;
       })},
      {"{client: , lang: y}", with([](AppConfig& a) { a.lang = "y"; })},
      {"base: &b {interval: 7, method: custom}\nclient: *b\nserver: *b\n", with([](AppConfig& a) {
         // One anchored mapping feeds both records through aliases; server takes only interval,
         // its unknown method key and the unknown base key are skipped.
         a.client.interval = 7;
         a.client.method = "custom";
         a.server.interval = 7;
       })},
      {"empty: &e\nclient: *e\n", AppConfig{}},
      {"theme: {dark: [1, 2]}\nTheme: 3\nLang: de\n", AppConfig{}},
      {"server:\n  port: 65535\n  interval: 4294967295\n", with([](AppConfig& a) {
         // The maximum u16 port and u32 interval are accepted exactly; one more is refused in the
         // next test.
         a.server.port = 65535;
         a.server.interval = 4294967295u;
       })},
      {"client:\n  interval: 0x10\nserver:\n  interval: 0o17\n  port: -0\n", with([](AppConfig& a) {
         // Hex 0x10 reads as 16 and 0o17 as 15, and -0 reads as 0 even for an unsigned field.
         a.client.interval = 16;
         a.server.interval = 15;
         a.server.port = 0;
       })},
      {"lang: 123\nclient:\n  method: true\n  custom_url: ~\n  select_origin: null\n",
       with([](AppConfig& a) {
         // String fields keep any scalar as written: 123, true, ~ and null become literal text,
         // not a number, boolean or null.
         a.lang = "123";
         a.client.method = "true";
         a.client.custom_url = "~";
         a.client.select_origin = "null";
       })},
      {"lang:\nclient: {method: \"\"}\n", with([](AppConfig& a) {
         // A key with no value, or an empty quoted string, gives the empty string.
         a.lang = "";
         a.client.method = "";
       })},
      {"close_to_tray: FALSE\nclient: {auto_fetch: True}\n", with([](AppConfig& a) {
         // Booleans accept case variants such as FALSE and True, while yes and 'true' are refused
         // in the next test.
         a.close_to_tray = false;
         a.client.auto_fetch = true;
       })},
      {"lang: >-\n  folded\n  text\n", with([](AppConfig& a) { a.lang = "folded text"; })},
      {"lang: !!null\nclient: &c {method: x, m: &c2 [*c, *c, *c]}\nserver: {t: *c2}\n",
       with([](AppConfig& a) {
         // !!null on a string field gives the empty string; the aliases, including *c inside the
         // mapping its own anchor marks, sit only under unknown keys m and t, so they are skipped
         // and parsing still returns.
         a.lang = "";
         a.client.method = "x";
       })},
      {"theme: " + std::string(63, '[') + std::string(63, ']') + "\nlang: deep\n",
       with([](AppConfig& a) { a.lang = "deep"; })},
  };
  // The deepest case, 63 nested brackets under the unknown key theme, must pass, while 65 are
  // refused in the next test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = AppConfig::from_yaml(c.yaml);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(ConfigYaml, RejectedDocuments) {
  struct Case {
    std::string yaml;
    std::string message;  // expected part of the error (empty: not checked)
  };
  // Messages use a fixed wording matched here as substrings. A null, empty string or sequence
  // where a nested record belongs is refused, unlike a key with no value; so are a duplicate key
  // even when unknown, a second document even if empty, out-of-range or non-integer numbers,
  // quoted or tagged numbers, and boolean spellings other than true and false.
  const std::vector<Case> cases = {
      {"client: ~\n", "invalid type: null, expected struct ClientConfig"},
      {"client: null\n", "expected struct ClientConfig"},
      {"client: &n ~\n", "expected struct ClientConfig"},
      {"{server: null}", "expected struct ServerConfig"},
      {"client: ''\n", "invalid type: string \"\", expected struct ClientConfig"},
      {"client: [1]\n", "invalid type: sequence, expected struct ClientConfig"},
      {"~\n", "expected struct AppConfig"},
      {"just text\n", "expected struct AppConfig"},
      {"- lang: en\n", "invalid type: sequence, expected struct AppConfig"},
      {"lang: a\nlang: b\n", "duplicate field `lang`"},
      {"client:\n  method: a\n  method: b\n", "duplicate field `method`"},
      {"theme: 1\ntheme: 2\n", "duplicate field `theme`"},
      {"lang: a\n---\nlang: b\n", "more than one document"},
      {"lang: a\n---\n", "more than one document"},
      {"[1]: x\n", "expected field identifier"},
      {"lang: [\n", ""},
      {"server:\n  port: 70000\n", "invalid value: integer `70000`, expected u16"},
      {"server:\n  port: 65536\n", "expected u16"},
      {"client:\n  interval: -1\n", "invalid value: integer `-1`, expected u32"},
      {"client:\n  interval: 4294967296\n", "expected u32"},
      {"client:\n  interval: 99999999999999999999999\n", "expected u32"},
      {"client:\n  interval: 1.5\n", "expected u32"},
      {"client:\n  interval: +0x10\n", "expected u32"},
      {"client:\n  interval: abc\n", "invalid type: string \"abc\", expected u32"},
      {"client:\n  interval: '60'\n", "invalid type: string \"60\", expected u32"},
      {"client:\n  interval:\n", "expected u32"},
      {"client:\n  interval: true\n", "expected u32"},
      {"close_to_tray: maybe\n", "expected a boolean"},
      {"close_to_tray: yes\n", "expected a boolean"},
      {"close_to_tray: 'true'\n", "expected a boolean"},
      {"close_to_tray: ~\n", "expected a boolean"},
      {"client: {auto_fetch: 1}\n", "expected a boolean"},
      {"lang: {a: b}\n", "invalid type: map, expected a string"},
      {"lang: x\nserver:\n  template_path: [a]\n", "field `template_path` of struct ServerConfig"},
      // A file zero-filled by a crash: refused, not parsed (the parser would never return).
      {std::string(",\0\0\0 method: custom}", 19), "control character 0"},
      {std::string("lang: zh-CN\n\0\0\0\0", 16), "control character 0"},
      {"lang: a\x01"
       "b\n",
       "control character 1"},
      // A stray comma in a flow mapping: refused at once (the former parser never returned).
      {"{lang: \"x\", , method:Zcutsom}, serinterv!l:(1rte, \"|\n\"]}", "invalid YAML at line 1"},
      {"lang: *nowhere\n", "alias `*nowhere` names no anchor"},
      {"lang: caf\xe9\n", "invalid YAML at byte 9"},
      {"client: !x\n", "invalid type: string \"\", expected struct ClientConfig"},
      {"client: !x ~\n", "invalid type: string \"~\", expected struct ClientConfig"},
      {"client:\n  interval: !!int 5\n", "invalid type: string \"5\", expected u32"},
      {"theme: " + std::string(65, '[') + std::string(65, ']') + "\n", "nested more than 64"},
  };
  // Controls are reported as control character N, and a bad byte by its offset: nine bytes precede
  // the non-UTF-8 byte after lang: caf, so the message says byte 9.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = AppConfig::from_yaml(c.yaml);
    ASSERT_FALSE(got);
    // An empty expected part is found at position 0, so for such cases only a non-empty message is
    // required.
    EXPECT_FALSE(got.error().empty());
    EXPECT_NE(got.error().find(c.message), std::string::npos) << got.error();
  }
}

// ---------------------------------------------------------------------------------------------
// The JSON form.

TEST(ConfigJson, WritesCompactInDeclaredOrderAndReadsBack) {
  // Comparing byte for byte pins both the field order and the absence of whitespace.
  EXPECT_EQ(AppConfig{}.to_json(), kDefaultJson);

  const AppConfig config = with([](AppConfig& a) {
    a.lang = "en-US";
    a.close_to_tray = false;
    // Aggregate order sets client interval, method, select_origin, custom_url, auto_fetch and
    // server interval, port, template_path; the URL's quotes and newline exercise escaping.
    a.client = {0, "custom", "Github520", "http://127.0.0.1:1/h\"q\"\n", true};
    a.server = {4294967295u, 65535, R"(C:\Users\张三\模板.html)"};
  });
  const std::string json = config.to_json();
  EXPECT_NE(json.find(R"(C:\\Users\\张三\\模板.html)"), std::string::npos) << json;
  // from_json takes an already parsed nlohmann::json value, so only structure is checked by it.
  auto back = AppConfig::from_json(nlohmann::json::parse(json));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, config);
}

TEST(ConfigJson, AcceptedValues) {
  struct Case {
    std::string json;
    AppConfig expected;
  };
  // A record may be an array taking fields in declaration order and may be shorter than the field
  // count, leaving the rest at defaults; objects may omit fields, and unknown or differently cased
  // keys such as Lang are ignored.
  const std::vector<Case> cases = {
      {R"(["en-US"])", with([](AppConfig& a) { a.lang = "en-US"; })},
      {"[]", AppConfig{}},
      {"{}", AppConfig{}},
      {R"({"theme":[null],"Lang":"x","server":{"port":0,"extra":{}}})",
       with([](AppConfig& a) { a.server.port = 0; })},
      {R"(["x",false,[1,"m","s","u",true],[2,3,"t"]])", with([](AppConfig& a) {
         // Nested records may be arrays too: [2,3,"t"] fills server interval, port and
         // template_path in turn.
         a.lang = "x";
         a.close_to_tray = false;
         a.client = {1, "m", "s", "u", true};
         a.server = {2, 3, "t"};
       })},
      {R"({"client":[5],"server":{}})", with([](AppConfig& a) { a.client.interval = 5; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = AppConfig::from_json(nlohmann::json::parse(c.json));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.expected);
  }
  // A value built in code holds its integers signed.
  auto built = AppConfig::from_json(nlohmann::json{{"client", {{"interval", 7}}}});
  // from_json therefore has to accept a signed integer for a u32 field when it is in range.
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->client.interval, 7u);
}

TEST(ConfigJson, RejectedValues) {
  struct Case {
    std::string json;
    std::string message;  // expected start of the error
  };
  // Each error must begin with its message. An array longer than the record reports its length and
  // the field count, 5 against 4 for AppConfig or 6 against 5 for ClientConfig; 60.0 is refused as
  // floating point even though it is whole.
  const std::vector<Case> cases = {
      {"null", "invalid type: null, expected struct AppConfig"},
      {R"("x")", "invalid type: string \"x\", expected struct AppConfig"},
      {R"(["a",true,{},{},1])", "invalid length 5, expected struct AppConfig with 4 elements"},
      {R"({"client":null})", "invalid type: null, expected struct ClientConfig"},
      {R"({"server":5})", "invalid type: integer `5`, expected struct ServerConfig"},
      {R"({"client":[1,"a","b","c",true,0]})",
       "invalid length 6, expected struct ClientConfig with 5 elements"},
      {R"({"client":{"interval":"x"}})", "invalid type: string \"x\", expected u32"},
      {R"({"client":{"interval":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"client":{"interval":4294967296}})", "invalid value: integer `4294967296`"},
      {R"({"server":{"interval":60.0}})", "invalid type: floating point"},
      {R"({"server":{"port":70000}})", "invalid value: integer `70000`, expected u16"},
      {R"({"server":[1,null]})", "invalid type: null, expected u16"},
      {R"({"lang":null})", "invalid type: null, expected a string"},
      {R"({"lang":5})", "invalid type: integer `5`, expected a string"},
      {R"({"close_to_tray":1})", "invalid type: integer `1`, expected a boolean"},
      {R"([null])", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = AppConfig::from_json(nlohmann::json::parse(c.json));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(c.message)) << got.error();
  }
  // Errors inside a nested record also name the field and its struct, found anywhere in the
  // message.
  auto nested = AppConfig::from_json(nlohmann::json::parse(R"({"server":{"port":"x"}})"));
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().find("`port` of struct ServerConfig"), std::string::npos)
      << nested.error();
}

// ---------------------------------------------------------------------------------------------
// The file store, with a fresh home folder for each test.

class ConfigStore : public ::testing::Test {
 protected:
  // home_ moves with HOME so file() follows the new home.
  void set_home(const fs::path& home) {
    home_ = home;
    ::setenv("HOME", home.c_str(), 1);
  }
  // Expected store location, built from home_ independently of the code under test.
  fs::path file() const { return home_ / ".tarnwick" / "config.yml"; }
  // A failed read becomes a marker string, so an EXPECT_EQ shows the reason instead of stopping
  // the test.
  std::string bytes(const fs::path& p) const {
    auto r = read_file_bytes(p, kMaxHostsFileBytes);
    return r ? *r : "<unreadable: " + r.error() + ">";
  }
  // An ASSERT in this void helper ends only the helper, not the calling test.
  void put(std::string_view content) {
    fs::create_directories(file().parent_path());
    ASSERT_TRUE(write_file(file(), content));
  }

  // Members are built in declaration order: the temporary root first, then HOME pointed at
  // root/home, before any test body runs.
  twk::testing::TempDir root_dir_{"twk-config"};
  const fs::path root_ = root_dir_.path();
  twk::testing::ScopedEnv home_env_{"HOME", (root_ / "home").string()};
  fs::path home_ = root_ / "home";
};

TEST_F(ConfigStore, FirstLoadCreatesFolderAndDefaultFile) {
  set_home(root_ / "not" / "yet" / "there");
  EXPECT_EQ(app_data_dir(), home_ / ".tarnwick");
  EXPECT_FALSE(fs::exists(app_data_dir()));  // asking for the folder creates nothing

  // The first load writes kDefaultYaml, creating every missing folder level, and the second load
  // reads that file back to the same defaults.
  EXPECT_EQ(load_app_config(), AppConfig{});
  EXPECT_EQ(bytes(file()), kDefaultYaml);
  EXPECT_EQ(load_app_config(), AppConfig{});
}

TEST_F(ConfigStore, FilesThatAreReadButNotRewritten) {
  struct Case {
    std::string content;
    AppConfig expected;
  };
  // One bad field discards the whole file: lang: en-US with client: ~ loads as all defaults, not
  // with lang kept. Wrong types, out-of-range numbers, duplicates, extra documents, malformed text
  // and non-UTF-8 encodings all load defaults and leave the bytes exactly as put.
  const std::vector<Case> cases = {
      {"", AppConfig{}},
      {"# comment only\n", AppConfig{}},
      {"lang: en-US\n", with([](AppConfig& a) { a.lang = "en-US"; })},
      {"client:\nlang: de\n", with([](AppConfig& a) { a.lang = "de"; })},
      {"lang: en-US\nclient: ~\n", AppConfig{}},
      {"lang: en-US\nclient: null\n", AppConfig{}},
      {"lang: en-US\nserver:\n  port: 70000\n", AppConfig{}},
      {"lang: en-US\nclient:\n  interval: -1\n", AppConfig{}},
      {"lang: en-US\nclose_to_tray: maybe\n", AppConfig{}},
      {"lang: en-US\nlang: de\n", AppConfig{}},
      {"- lang\n- en-US\n", AppConfig{}},
      {"lang: en-US\n---\nlang: de\n", AppConfig{}},
      {"lang: [unclosed\n", AppConfig{}},
      {std::string("\xff\xfel\0a\0n\0g\0:\0 \0x\0\n\0", 18), AppConfig{}},  // UTF-16
      {"lang: caf\xe9\n", AppConfig{}},                                     // Latin-1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content));
    // Each case overwrites the same path, so each load sees only that case's content.
    put(c.content);
    EXPECT_EQ(load_app_config(), c.expected);
    EXPECT_EQ(bytes(file()), c.content);
  }
}

TEST_F(ConfigStore, FifoOrOversizedFileGivesDefaultsAndStaysUntouched) {
  // Over the limit the file counts as unreadable, however valid its start.
  std::string big = "lang: en-US\n";
  // The 12-byte first line, kMaxConfigFileBytes of filler and a newline put the file 13 bytes over
  // the limit.
  big.append(kMaxConfigFileBytes, '#');
  big.push_back('\n');
  put(big);
  EXPECT_EQ(load_app_config(), AppConfig{});
  // An unchanged size shows the oversized file was neither truncated nor replaced.
  EXPECT_EQ(fs::file_size(file()), big.size());

  // A FIFO in its place is refused at once instead of blocking the loader.
  fs::remove(file());
  // Replaces config.yml with a named pipe that has no writer.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  // The load runs on its own thread, so a blocking open or read cannot hang the test; the wait
  // below bounds it at five seconds.
  auto loaded = std::async(std::launch::async, [] { return load_app_config(); });
  if (loaded.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
    ADD_FAILURE() << "loading from a FIFO blocked";
    // If the loader is stuck waiting for a writer, opening the write end without blocking releases
    // it and closing gives end of file, so get() can finish.
    const int fd = ::open(file().c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_EQ(loaded.get(), AppConfig{});
  // The loader must leave the pipe in place rather than swap in a default file.
  EXPECT_TRUE(fs::is_fifo(file()));
}

TEST_F(ConfigStore, SaveWritesWholeRecordAndDropsUnknownKeys) {
  // The file holds an unknown key, a comment and an explicit zero; the load keeps only the known
  // values.
  put("theme: dark\n# note\nlang: en-US\nclient:\n  interval: 0\n");
  AppConfig config = load_app_config();
  EXPECT_EQ(config.lang, "en-US");
  EXPECT_EQ(config.client.interval, 0u);

  config.server.template_path = R"(C:\Users\张三\模板.html)";
  ASSERT_TRUE(save_app_config(config));
  // The saved bytes must equal to_yaml of the whole record, so the comment and theme are gone and
  // interval 0 is written out.
  auto expected = config.to_yaml();
  ASSERT_TRUE(expected);
  EXPECT_EQ(bytes(file()), *expected);
  EXPECT_EQ(expected->find("theme"), std::string::npos);
  EXPECT_NE(expected->find("  interval: 0\n"), std::string::npos);
  EXPECT_EQ(load_app_config(), config);
}

TEST_F(ConfigStore, SaveReplacesTheFileInsteadOfRewritingItInPlace) {
  put(kDefaultYaml);
  std::ifstream old_reader(file(), std::ios::binary);  // opened before the save
  ASSERT_TRUE(old_reader);

  AppConfig config;
  config.lang = "en-US";
  // Only a save that swaps in a new directory entry, instead of truncating this file, lets the
  // already open reader keep the old contents.
  ASSERT_TRUE(save_app_config(config));

  // The reader still holds the complete former record, never a truncated one.
  const std::string seen{std::istreambuf_iterator<char>(old_reader), {}};
  EXPECT_EQ(seen, kDefaultYaml);
  EXPECT_EQ(load_app_config(), config);
  std::vector<fs::path> entries{fs::directory_iterator(file().parent_path()), {}};
  EXPECT_EQ(entries, std::vector<fs::path>{file()});  // no temporary file left behind
}

TEST_F(ConfigStore, FolderPathThatIsAPlainFile) {
  fs::create_directories(home_);
  // A plain file sits where the .tarnwick folder must go.
  ASSERT_TRUE(write_file(home_ / ".tarnwick", "not a folder"));

  auto saved = save_app_config(AppConfig{});
  ASSERT_FALSE(saved);
  // The error is a fixed prefix followed by the system message and its number in parentheses.
  EXPECT_EQ(saved.error(), "Failed to write config: Not a directory (os error 20)");

  AppConfig changed;
  changed.lang = "en-US";
  EXPECT_FALSE(save_app_config(changed));
  // Loading still gives defaults, and neither the failed saves nor the load touch the blocking
  // file.
  EXPECT_EQ(load_app_config(), AppConfig{});
  EXPECT_EQ(bytes(home_ / ".tarnwick"), "not a folder");
}

TEST_F(ConfigStore, FolderThatCannotBeCreated) {
  ASSERT_TRUE(write_file(root_ / "plain", ""));
  // HOME now lies under a plain file, so no folder on that path can be created.
  set_home(root_ / "plain" / "home");

  auto saved = save_app_config(AppConfig{});
  ASSERT_FALSE(saved);
  // Failing to create the folder gives a different prefix from the write failure above, with the
  // same system message.
  EXPECT_EQ(saved.error(), "Failed to create config dir: Not a directory (os error 20)");
  // Load falls back to defaults instead of failing when the folder cannot exist.
  EXPECT_EQ(load_app_config(), AppConfig{});
}

}  // namespace
