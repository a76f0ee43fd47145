/*
 * Tests desktop::dispatch_command against a FakeApp. Each call is sent with send, with a name and
 * JSON argument text, on the main thread, and its FakeResponder is waited on for the answer. The
 * checks cover the answer's value or error text, the events the app recorded, the window and tray
 * journal, files under the temporary home, and the client and server role states. Those states are
 * PoisonMutex-guarded and hold an optional stop_sender; tests plant one with store_running or
 * poison a lock to check how commands react. IsolatedCommands adds the cases that touch
 * /etc/hosts, the network or name resolution, which run only when run_isolated allows.
 */
#include "desktop/commands.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/app_state.hpp"
#include "fake_shell.hpp"
#include "isolated_run.hpp"
#include "loopback_server.hpp"
#include "services/config.hpp"
#include "services/landing_page.hpp"
#include "services/role_state.hpp"
#include "test_support.hpp"

#include <zlib.h>

using namespace twk;
using namespace std::chrono_literals;
using twk::testing::Answer;
using twk::testing::FakeApp;
using twk::testing::FakeResponder;
namespace fs = std::filesystem;

namespace {

// The bytes of a raw DEFLATE stream; "<broken>" when it is none.
std::string inflate_raw(const std::string& compressed) {
  z_stream z{};
  // Window bits of -15 select raw DEFLATE with no zlib header or checksum.
  if (inflateInit2(&z, -15) != Z_OK) return "<broken>";
  // The output room is fixed at 20 times the input plus 64 bytes, for example 264 bytes for a
  // 10-byte stream; data that inflates to more cannot reach Z_STREAM_END and comes back as
  // "<broken>".
  std::string out(compressed.size() * 20 + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // A single Z_FINISH call must consume the whole stream in one pass.
  const int done = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  // Only a stream that reached its end counts; partial output is discarded.
  return done == Z_STREAM_END ? out : "<broken>";
}

const std::string kFetchSuccess = R"({"key":"client.fetchSuccess","level":"success"})";
const std::string kFetchStop = R"({"key":"client.fetchStop","level":"info"})";

std::string read_text(const fs::path& path) {
  std::stringstream s;
  s << std::ifstream(path, std::ios::binary).rdbuf();
  return s.str();
}

std::size_t count_of(const std::vector<RecordingEventSink::Event>& events,
                     const std::string& payload) {
  // Counts the events whose payload equals the given text, whatever their channel.
  return std::count_if(events.begin(), events.end(),
                       [&](const auto& e) { return e.second == payload; });
}

// A fresh home folder and an application with both role states, as the shell sets it up.
class Commands : public twk::testing::TempHomeTest {
 protected:
  void SetUp() override {
    // Each test gets a fresh FakeApp from the member initializer, with both role states and the
    // command queues registered before any call is sent.
    desktop::manage_role_states(*app_);
    desktop::manage_command_queues(*app_);
  }
  void TearDown() override { app_->shutdown(); }

  // Sends a call as the page does (name and the JSON text of its arguments), on the main thread.
  std::pair<bool, std::shared_ptr<FakeResponder>> send(const std::string& command,
                                                       const std::string& args = "{}") {
    auto responder = app_->responder();
    shell::Invoke call{command, shell::Json::parse(args), nullptr, responder};
    // on_main runs dispatch on the app's main thread and hands back whether the name was handled.
    const bool handled =
        app_->on_main([&] { return desktop::dispatch_command(*app_, std::move(call)); });
    return {handled, responder};
  }
  // Sends a call and waits for its answer.
  Answer call(const std::string& command, const std::string& args = "{}") {
    auto [handled, responder] = send(command, args);
    EXPECT_TRUE(handled) << command;
    // Waits up to 30 s; an empty result means no answer came.
    auto answer = responder->wait(30s);
    EXPECT_TRUE(answer) << command << " was not answered";
    // A failed answer with a placeholder error lets later checks report clearly instead of
    // touching an empty optional.
    return answer.value_or(Answer{false, {}, "<no answer>"});
  }
  void expect_null(const Answer& a, const std::string& what) {
    EXPECT_TRUE(a.ok) << what << ": " << a.error;
    EXPECT_TRUE(a.value.is_null()) << what << ": " << a.value.dump();
  }

  ClientStateLock& client_state() { return app_->state<ClientStateLock>(); }
  ServerStateLock& server_state() { return app_->state<ServerStateLock>(); }
  // A role counts as running exactly when its state holds a stop sender.
  bool client_holds() { return client_state().lock()->stop_sender.has_value(); }
  bool server_holds() { return server_state().lock()->stop_sender.has_value(); }

  // Puts a sender into a state as a running task would have it; gives the task's end.
  template <class State>
  StopReceiver store_running(PoisonMutex<State>& state) {
    // The sender goes into the state as a running task would store it; the returned receiver turns
    // ready once a command fires or drops that sender.
    auto [tx, rx] = make_stop_channel(app_->runtime());
    state.lock()->stop_sender = std::move(tx);
    return std::move(rx);
  }
  template <class State>
  static void poison(PoisonMutex<State>& state) {
    try {
      // The lock guard is still alive when the exception is thrown and is destroyed during
      // unwinding; tests then check is_poisoned to confirm the state was flagged.
      auto guard = state.lock();
      throw std::runtime_error("a task fails while it holds the lock");
    } catch (const std::runtime_error&) {
    }
  }

  fs::path config_file() const { return home_ / ".tarnwick" / "config.yml"; }

  std::shared_ptr<FakeApp> app_ = FakeApp::create();
};

TEST_F(Commands, NamesMatchExactlyElseNotHandled) {
  // Matching is exact and case-sensitive: changed case, extra spaces, hyphens, an empty name and
  // plugin-style names are all unhandled.
  for (const char* name : {"Start_client", "start_client ", " get_version", "GET_VERSION",
                           "get-version", "", "plugin:window|close", "startClient"}) {
    auto [handled, responder] = send(name);
    EXPECT_FALSE(handled) << '"' << name << '"';
    // An unhandled call must not be answered at all, not even with an error.
    EXPECT_EQ(responder->answers(), 0) << "nothing may answer a call that is not handled";
  }
}

// These six commands answer synchronously, so exactly one answer must exist as soon as send
// returns.
TEST_F(Commands, MainThreadCommandsAnswerBeforeDispatchReturns) {
  app_->add_window("main");
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"get_version", "{}"},
      {"get_default_template", "{}"},
      {"copy_to_clipboard", R"({"text":"x"})"},
      {"sync_windows_chrome", R"({"dark":false,"bg":"#fff"})"},
      {"export_default_template", "{}"},
      {"quit_app", "{}"},
  };
  for (const auto& [name, args] : calls) {
    auto [handled, responder] = send(name, args);
    EXPECT_TRUE(handled) << name;
    EXPECT_EQ(responder->answers(), 1) << name;
  }
}

TEST_F(Commands, SimpleResults) {
  Answer version = call("get_version");
  EXPECT_EQ(version.value, "4.1.0");

  Answer page = call("get_default_template");
  ASSERT_TRUE(page.value.is_string());
  // The default template must still contain its placeholders unfilled.
  EXPECT_EQ(page.value.get<std::string>(), builtin_landing_page());
  EXPECT_NE(page.value.get<std::string>().find("{{TWK_VERSION}}"), std::string::npos);
  EXPECT_NE(page.value.get<std::string>().find("{{TWK_UPDATE_TIME}}"), std::string::npos);

  Answer exported = call("export_default_template");
  // Exporting fails until load_config has created the application folder.
  EXPECT_FALSE(exported.ok);
  EXPECT_TRUE(exported.error.starts_with("Failed to write template file: ")) << exported.error;
  ASSERT_TRUE(call("load_config").ok);  // creates the application folder
  exported = call("export_default_template");
  ASSERT_TRUE(exported.ok) << exported.error;
  EXPECT_EQ(exported.value, (home_ / ".tarnwick" / "server_template.html").string());
  EXPECT_EQ(read_text(exported.value.get<std::string>()), builtin_landing_page());
}

TEST_F(Commands, ClipboardTakesTheTextOrReportsTheWritersMessage) {
  expect_null(call("copy_to_clipboard", R"({"text":"1.2.3.4 example.org\n"})"), "copy");
  EXPECT_EQ(app_->clipboard(), "1.2.3.4 example.org\n");
  app_->fail_clipboard("clipboard unavailable");
  Answer failed = call("copy_to_clipboard", R"({"text":"y"})");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "clipboard unavailable");
}

TEST_F(Commands, SyncWindowsChromeSetsTheMainWindowAndAlwaysSucceeds) {
  // With no main window, the call still answers null.
  expect_null(call("sync_windows_chrome", R"({"dark":true,"bg":""})"), "without a window");
  auto window = app_->add_window("main");
  expect_null(call("sync_windows_chrome", R"({"dark":true,"bg":""})"), "dark");
  // Dark mode with an empty bg yields a fixed default colour, 31,36,55,255, applied to both the
  // window and the webview.
  EXPECT_EQ(window->calls(),
            (std::vector<std::string>{"set_theme dark", "set_background_color 31,36,55,255",
                                      "set_webview_background_color 31,36,55,255"}));
  window->clear_calls();
  // A failing set_theme stops neither the two colour calls that follow nor the null answer.
  window->fail_on("set_theme", "no theme");
  // An "rgb(r, g, b)" string is parsed into its three channels with alpha 255.
  expect_null(call("sync_windows_chrome", R"j({"dark":false,"bg":"rgb(1, 2, 3)"})j"), "light");
  EXPECT_EQ(window->calls(),
            (std::vector<std::string>{"set_theme light", "set_background_color 1,2,3,255",
                                      "set_webview_background_color 1,2,3,255"}));
}

// Errors follow the form "invalid args `<key>` for command `<name>`: <reason>". The bounds are u32
// for intervals, so 2^32 = 4294967296 is out of range, and u16 for ports, so 65536 is out. When
// url and interval are both wrong, url is the one reported. Key names are case-sensitive, as
// "Source" shows. A nested save_config error names the field and struct.
TEST_F(Commands, BadArgumentsNameKeyCommandAndReasonAndChangeNothing) {
  StopReceiver client_task = store_running(client_state());
  StopReceiver server_task = store_running(server_state());
  auto window = app_->add_window("main");
  const std::string bad_interval = "invalid args `interval` for command `start_client`: ";
  struct Case {
    const char *command, *args;
    std::string error;
  } cases[] = {
      {"start_client", R"({"url":"http://127.0.0.1:1/","interval":"5"})",
       bad_interval + R"(invalid type: string "5", expected u32)"},
      {"start_client", R"({"url":"http://127.0.0.1:1/","interval":-1})",
       bad_interval + "invalid value: integer `-1`, expected u32"},
      {"start_client", R"({"url":"http://127.0.0.1:1/","interval":4294967296})",
       bad_interval + "invalid value: integer `4294967296`, expected u32"},
      {"start_client", R"({"url":"http://127.0.0.1:1/","interval":1.5})",
       bad_interval + "invalid type: floating point `1.5`, expected u32"},
      {"start_client", R"({"url":"http://127.0.0.1:1/"})",
       bad_interval + "missing field `interval`"},
      {"start_client", R"({"interval":"x"})",
       "invalid args `url` for command `start_client`: missing field `url`"},
      {"start_client", R"({"url":5,"interval":1})",
       "invalid args `url` for command `start_client`: invalid type: integer `5`, expected a "
       "string"},
      {"start_server", R"({"port":65536,"interval":1})",
       "invalid args `port` for command `start_server`: invalid value: integer `65536`, expected "
       "u16"},
      {"start_server", R"({"port":9898,"interval":null})",
       "invalid args `interval` for command `start_server`: invalid type: null, expected u32"},
      {"save_config", "{}",
       "invalid args `configData` for command `save_config`: missing field "
       "`configData`"},
      {"save_config", R"({"configData":{"client":{"interval":"10"}}})",
       "invalid args `configData` for command `save_config`: invalid type: string \"10\", "
       "expected u32 (field `interval` of struct ClientConfig)"},
      {"append_log", R"({"source":"client"})",
       "invalid args `entry` for command `append_log`: missing field `entry`"},
      {"load_logs", R"({"source":["client"]})",
       "invalid args `source` for command `load_logs`: invalid type: sequence, expected a string"},
      {"load_logs", R"({"source":"client","bytes":-1})",
       "invalid args `bytes` for command `load_logs`: invalid value: integer `-1`, expected u64"},
      {"load_logs", R"({"source":"client","bytes":100,"before":"7"})",
       "invalid args `before` for command `load_logs`: invalid type: string \"7\", expected u64"},
      {"load_logs", R"({"source":"client","bytes":100,"before":7,"file":7})",
       "invalid args `file` for command `load_logs`: invalid type: integer `7`, expected a string"},
      {"clear_logs", R"({"Source":"client"})",
       "invalid args `source` for command `clear_logs`: missing field `source`"},
      {"copy_to_clipboard", R"({"text":null})",
       "invalid args `text` for command `copy_to_clipboard`: invalid type: null, expected a "
       "string"},
      {"sync_windows_chrome", R"({"dark":"true","bg":""})",
       "invalid args `dark` for command `sync_windows_chrome`: invalid type: string \"true\", "
       "expected a boolean"},
      {"sync_windows_chrome", R"({"dark":true})",
       "invalid args `bg` for command `sync_windows_chrome`: missing field `bg`"},
  };
  for (const auto& c : cases) {
    Answer a = call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command << " " << c.args;
    EXPECT_EQ(a.error, c.error) << c.command << " " << c.args;
  }
  // Every refused call leaves the role states, the config file, the events and the window exactly
  // as they were.
  EXPECT_FALSE(client_task.ready()) << "a refused start must not stop the running loop";
  EXPECT_FALSE(server_task.ready()) << "a refused start must not stop the running server";
  EXPECT_TRUE(client_holds() && server_holds());
  EXPECT_FALSE(fs::exists(config_file())) << "a refused save writes nothing";
  EXPECT_TRUE(app_->events.events().empty());
  EXPECT_TRUE(window->calls().empty());
}

TEST_F(Commands, StopsFireTheStoredSenderAndAnswerNullAlsoWithNothingRunning) {
  // Stopping with nothing stored is not an error.
  expect_null(call("stop_client"), "stop_client, nothing running");
  expect_null(call("stop_server"), "stop_server, nothing running");

  StopReceiver client_task = store_running(client_state());
  StopReceiver server_task = store_running(server_state());
  expect_null(call("stop_client"), "stop_client");
  EXPECT_TRUE(client_task.ready());
  EXPECT_FALSE(client_holds());
  // Stopping the client must not touch the server's sender.
  EXPECT_FALSE(server_task.ready()) << "the roles are apart";
  expect_null(call("stop_server"), "stop_server");
  EXPECT_TRUE(server_task.ready());
  EXPECT_FALSE(server_holds());
}

// A poisoned client lock turns both start and stop into the lock message; the stored sender stays
// and no refresh happens. The server's lock is separate, so stop_server still succeeds until that
// lock is poisoned too. The poison flag stays set afterwards.
TEST_F(Commands, PoisonedStateAnswersTheLockMessageAndKeepsItsSender) {
  StopReceiver client_task = store_running(client_state());
  poison(client_state());
  ASSERT_TRUE(client_state().is_poisoned());
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"start_client", R"({"url":"http://127.0.0.1:1/","interval":1})"},
           {"stop_client", "{}"}}) {
    Answer a = call(name, args);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.error, "poisoned lock: another task failed inside") << name;
  }
  EXPECT_FALSE(client_task.ready());
  EXPECT_TRUE(app_->events.events().empty()) << "a poisoned start does not refresh";
  // The server's state is a lock of its own.
  expect_null(call("stop_server"), "stop_server");
  poison(server_state());
  Answer a = call("start_server", R"({"port":0,"interval":1})");
  EXPECT_EQ(a.error, "poisoned lock: another task failed inside");
  EXPECT_TRUE(client_state().is_poisoned()) << "the flag is never cleared";
}

TEST_F(Commands, QuitStopsClientThenServerThenRemovesTheTrayThenExits) {
  StopReceiver client_task = store_running(client_state());
  StopReceiver server_task = store_running(server_state());
  shell::TrayIconSetup tray;
  tray.id = "main-tray";
  ASSERT_TRUE(app_->on_main([&] { return app_->add_tray_icon(std::move(tray)); }));
  bool both_stopped_before_tray = false;
  // The note hook records, at the moment the tray is removed, whether both tasks had already been
  // stopped; that shows the order client, server, tray.
  app_->on_note([&](const std::string& entry) {
    if (entry == "remove_tray_icon main-tray")
      both_stopped_before_tray = client_task.ready() && server_task.ready();
  });
  expect_null(call("quit_app"), "quit_app");
  EXPECT_TRUE(both_stopped_before_tray);
  EXPECT_FALSE(client_holds() || server_holds());
  EXPECT_TRUE(app_->tray_ids().empty());
  const auto journal = app_->journal();
  ASSERT_GE(journal.size(), 2u);
  // Tray removal is the last journal entry before exit, and exit comes last with code 0.
  EXPECT_EQ(journal[journal.size() - 2], "remove_tray_icon main-tray");
  EXPECT_EQ(journal.back(), "exit 0");
}

TEST_F(Commands, QuitSkipsAPoisonedStateAndStillEnds) {
  StopReceiver client_task = store_running(client_state());
  StopReceiver server_task = store_running(server_state());
  poison(client_state());
  // quit_app is called directly on the main thread; a poisoned client state is skipped, while the
  // server is still stopped and the app still exits.
  app_->on_main([&] { desktop::quit_app(*app_); });
  EXPECT_FALSE(client_task.ready()) << "a poisoned state is left as it is";
  EXPECT_TRUE(client_holds());
  EXPECT_TRUE(server_task.ready());
  EXPECT_FALSE(server_holds());
  EXPECT_EQ(app_->journal(), (std::vector<std::string>{"remove_tray_icon main-tray", "exit 0"}));
}

TEST_F(Commands, ConfigRoundTrip) {
  Answer loaded = call("load_config");
  ASSERT_TRUE(loaded.ok) << loaded.error;
  // The answer must equal the defaults with keys in the order to_json writes them.
  EXPECT_EQ(loaded.value.dump(), AppConfig{}.to_json()) << "the defaults, keys in their order";
  EXPECT_TRUE(fs::exists(config_file())) << "loading writes the missing file";

  fs::remove(config_file());
  // An empty configData saves the complete default configuration, not an empty file.
  expect_null(call("save_config", R"({"configData":{}})"), "save {}");
  auto saved = AppConfig::from_yaml(read_text(config_file()));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, AppConfig{}) << "{} saves the complete default configuration";

  // Partial sections are merged with defaults, and unknown keys such as "unknown" and "extra" are
  // ignored.
  expect_null(call("save_config", R"({"configData":{"lang":"en","close_to_tray":false,
      "client":{"interval":0,"method":"custom","custom_url":"http://h/x","unknown":1},
      "server":{"port":8080}},"extra":true})"),
              "save");
  AppConfig expected;
  expected.lang = "en";
  expected.close_to_tray = false;
  expected.client.interval = 0;
  expected.client.method = "custom";
  expected.client.custom_url = "http://h/x";
  expected.server.port = 8080;
  loaded = call("load_config");
  EXPECT_EQ(loaded.value.dump(), expected.to_json());
}

TEST_F(Commands, Logs) {
  Answer none = call("load_logs", R"({"source":"client"})");
  ASSERT_TRUE(none.ok) << none.error;
  // A source with no log file yet gives an empty array rather than an error.
  EXPECT_EQ(none.value, shell::Json::array()) << "no file, no lines";

  const std::string entry = R"({"time":"12:00:00","message":"已启动","level":"info"})";
  expect_null(call("append_log", shell::Json{{"source", "client"}, {"entry", entry}}.dump()),
              "append");
  expect_null(call("append_log", shell::Json{{"source", "client"}, {"entry", "b"}}.dump()),
              "append");
  EXPECT_EQ(call("load_logs", R"({"source":"client"})").value, (shell::Json::array({entry, "b"})));
  EXPECT_EQ(call("load_logs", R"({"source":"client","slice":true,"before":3})").value,
            (shell::Json::array({entry, "b"})))
      << "without `bytes`, the whole log as before";
  // With `bytes`, a slice: the newest lines first (compressed, in base64), then those before its
  // start.
  std::string file;
  const auto slice = [&](const std::string& args) {
    Answer a = call("load_logs", args);
    EXPECT_TRUE(a.ok) << a.error;
    if (a.value.contains("data"))
      a.value["data"] = inflate_raw(twk::testing::base64_decode(a.value["data"].get<std::string>()));
    // The file read, to be handed back with `before`.
    EXPECT_TRUE(a.value.contains("file") && a.value["file"].is_string()) << a.value.dump();
    file = a.value.value("file", "");
    a.value.erase("file");
    return a.value;
  };
  // The file holds entry, "\n", "b" and "\n", so its size in bytes is entry.size() + 3; entry
  // holds multi-byte UTF-8 text, so size() counts bytes, not characters.
  const std::size_t size = entry.size() + 3;
  // Asking for 1 byte still returns the whole last line: start = size - 2 and end = size, with
  // data "b\n".
  EXPECT_EQ(slice(R"({"source":"client","bytes":1})"),
            (shell::Json{{"start", size - 2}, {"end", size}, {"valid", true}, {"data", "b\n"}}));
  const std::string newest = file;
  // before = size - 2 ends the slice where the last one began; with 1 MiB allowed it reaches back
  // to offset 0 and covers only the entry's line.
  EXPECT_EQ(slice(shell::Json{{"source", "client"}, {"bytes", 1 << 20}, {"before", size - 2}}.dump()),
            (shell::Json{{"start", 0}, {"end", size - 2}, {"valid", true}, {"data", entry + "\n"}}));
  EXPECT_EQ(slice(shell::Json{{"source", "client"},
                              {"bytes", 1 << 20},
                              {"before", size - 2},
                              {"file", newest}}
                      .dump()),
            (shell::Json{{"start", 0}, {"end", size - 2}, {"valid", true}, {"data", entry + "\n"}}));
  // Passing back the file identity from the first slice keeps reading the same file.
  EXPECT_EQ(file, newest);
  // Not the file the reading began with, or an offset inside a line: read it afresh.
  for (const shell::Json& args :
       {shell::Json{{"source", "client"}, {"bytes", 100}, {"before", size - 2}, {"file", "1:1:1"}},
        shell::Json{{"source", "client"}, {"bytes", 100}, {"before", size - 3}}}) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(slice(args.dump()), (shell::Json{{"start", 0},
                                               {"end", 0},
                                               {"valid", true},
                                               {"data", ""},
                                               {"changed", true}}));
  }
  // A null before on a missing log gives an empty slice without changed.
  EXPECT_EQ(slice(R"({"source":"server","bytes":100,"before":null})"),
            (shell::Json{{"start", 0}, {"end", 0}, {"valid", true}, {"data", ""}}));
  EXPECT_EQ(call("load_logs", R"({"source":"server"})").value, shell::Json::array());
  expect_null(call("clear_logs", R"({"source":"client"})"), "clear");
  EXPECT_EQ(call("load_logs", R"({"source":"client"})").value, shell::Json::array());
}

// 100 rows, a clear, then 200 interleaved client and server rows, and finally a load, are all sent
// without waiting. The expected result holds only if each source's calls run in send order: the
// clear removes exactly the first 100 rows, and the load sees all 200 later rows. Server rows are
// untouched by the client's clear.
TEST_F(Commands, LogCallsOfOneSourceRunInTheOrderTheyWereMade) {
  // Sent back to back without waiting, as the page does with the rows of one moment.
  std::vector<std::shared_ptr<FakeResponder>> pending;
  const auto append = [&](const std::string& source, const std::string& entry) {
    pending.push_back(
        send("append_log", shell::Json{{"source", source}, {"entry", entry}}.dump()).second);
  };
  for (int i = 0; i < 100; ++i) append("client", "before " + std::to_string(i));
  pending.push_back(send("clear_logs", R"({"source":"client"})").second);
  for (int i = 0; i < 200; ++i) {
    append("client", "row " + std::to_string(i));
    append("server", "row " + std::to_string(i));
  }
  auto loaded = send("load_logs", R"({"source":"client"})").second;
  for (auto& r : pending) {
    auto a = r->wait(30s);
    ASSERT_TRUE(a && a->ok);
  }
  auto lines = loaded->wait(30s);
  ASSERT_TRUE(lines && lines->ok);
  shell::Json expected = shell::Json::array();
  for (int i = 0; i < 200; ++i) expected.push_back("row " + std::to_string(i));
  EXPECT_EQ(lines->value, expected) << "the clear took the earlier rows only; the rest in order";
  EXPECT_EQ(call("load_logs", R"({"source":"server"})").value, expected);
}

// ---- Commands that touch /etc/hosts, the network or the server's output: in an isolated copy.

class IsolatedCommands : public Commands {
 protected:
  void put_hosts(const std::string& text) { twk::testing::write_text_file("/etc/hosts", text); }
  std::string hosts() { return read_text("/etc/hosts"); }

  twk::testing::NoProxies no_proxies_;
};

// The comment and blank line are dropped when the list is written into the block.
const std::string kList = "# list\n1.2.3.4 example.org\n\n5.6.7.8 example.net\n";

// start_client refreshes once before answering, so one success event precedes the answer and the
// file already holds the block in CRLF form.
TEST_F(IsolatedCommands, StartClientRefreshesReportsThenAnswersAndStopEndsTheLoop) {
  if (!twk::testing::run_isolated()) return;
  twk::testing::LoopbackServer lists({{"/hosts.txt", twk::testing::ok_reply(kList)}});
  put_hosts("127.0.0.1 localhost\n");
  Answer started =
      call("start_client", shell::Json{{"url", lists.url("/hosts.txt")}, {"interval", 1}}.dump());
  expect_null(started, "start_client");
  EXPECT_EQ(started.events_before, 1u) << "the success event comes before the answer";
  EXPECT_EQ(app_->events.events().at(0), (RecordingEventSink::Event{"client-log", kFetchSuccess}));
  EXPECT_EQ(hosts(),
            "127.0.0.1 localhost\r\n# tarnwick begin\r\n1.2.3.4 example.org\r\n"
            "5.6.7.8 example.net\r\n# tarnwick end\r\n");
  EXPECT_TRUE(client_holds());

  expect_null(call("stop_client"), "stop_client");
  EXPECT_FALSE(client_holds());
  // After stop_client the loop's stop event follows as a second event.
  const auto events = app_->events.wait_for(2, 60s);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].second, kFetchStop);
}

// A failing start first stops the loop that is running, then stores nothing and leaves hosts as
// the first start wrote them; the only events are the old loop's success and stop.
TEST_F(IsolatedCommands, FailingStartStopsTheOldLoopAndLeavesTheStateEmpty) {
  if (!twk::testing::run_isolated()) return;
  twk::testing::LoopbackServer lists({{"/hosts.txt", twk::testing::ok_reply(kList)}});
  expect_null(
      call("start_client", shell::Json{{"url", lists.url("/hosts.txt")}, {"interval", 0}}.dump()),
      "first start");
  const std::string before = hosts();
  const std::string dead =
      "http://127.0.0.1:" + std::to_string(twk::testing::LoopbackServer::closed_port()) + "/x";
  Answer failed = call("start_client", shell::Json{{"url", dead}, {"interval", 1}}.dump());
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.error.starts_with("获取最新的hosts失败: ")) << failed.error;
  EXPECT_FALSE(client_holds()) << "a failed start stores nothing";
  const auto events = app_->events.wait_for(2, 60s);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second, kFetchSuccess);
  EXPECT_EQ(events[1].second, kFetchStop) << "the old loop was stopped";
  EXPECT_EQ(hosts(), before);
  // The pause gives a late event from the failed start a chance to appear before the count is
  // checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(app_->events.events().size(), 2u) << "no event of its own from the failed start";
}

// Both quick starts succeed and each refreshes once; the second stops the first loop, so a later
// stop_client finds exactly one loop left, for four events in all.
TEST_F(IsolatedCommands, TwoQuickStartsLeaveExactlyOneLoop) {
  if (!twk::testing::run_isolated()) return;
  twk::testing::LoopbackServer lists({{"/hosts.txt", twk::testing::ok_reply(kList)}});
  const std::string args = shell::Json{{"url", lists.url("/hosts.txt")}, {"interval", 1}}.dump();
  auto first = send("start_client", args).second;
  auto second = send("start_client", args).second;
  for (auto& r : {first, second}) {
    auto a = r->wait(30s);
    ASSERT_TRUE(a);
    expect_null(*a, "start_client");
  }
  // Both refreshed; of the two loops one was stopped.
  auto events = app_->events.wait_for(3, 60s);
  EXPECT_EQ(count_of(events, kFetchSuccess), 2u);
  EXPECT_EQ(count_of(events, kFetchStop), 1u);
  expect_null(call("stop_client"), "stop_client");
  events = app_->events.wait_for(4, 60s);
  std::this_thread::sleep_for(200ms);
  events = app_->events.events();
  EXPECT_EQ(count_of(events, kFetchStop), 2u) << "exactly one loop was left to stop";
  EXPECT_EQ(events.size(), 4u);
}

TEST_F(IsolatedCommands, StartServerAnswersAtOnceAndATakenPortFollowsAsAnEvent) {
  if (!twk::testing::run_isolated()) return;
  asio::io_context io;
  // The port is taken on every IPv4 address, so the server's listener cannot bind it.
  asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::any(), 0});
  const std::uint16_t port = taken.local_endpoint().port();

  // start_server answers null at once, and the taken port is reported later as an event rather
  // than as an error.
  expect_null(call("start_server", shell::Json{{"port", port}, {"interval", 1}}.dump()),
              "start_server");
  EXPECT_TRUE(server_holds());
  const std::string start_fail = "server.startFail";
  std::vector<RecordingEventSink::Event> events;
  // Polls up to 1200 × 50 ms = 60 s for the start-failure event.
  for (int i = 0; i < 1200; ++i) {
    events = app_->events.events();
    if (std::any_of(events.begin(), events.end(),
                    [&](const auto& e) { return e.second.find(start_fail) != std::string::npos; }))
      break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].first, "server-log");
  // The refresh event comes first, then the start failure.
  EXPECT_NE(events[0].second.find("server.fetch"), std::string::npos) << events[0].second;
  EXPECT_NE(events[1].second.find(start_fail), std::string::npos) << events[1].second;

  expect_null(call("stop_server"), "stop_server");
  events = app_->events.wait_for(3, 60s);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].second, R"({"key":"server.stopSuccess","level":"info"})");
}

// A name server on loopback that takes every query and answers none, in place of the system's.
class SilentNameServer {
 public:
  SilentNameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot bind the name server");
    conf_ = dir_.path() / "resolv.conf";
    // A 1 s timeout with a single attempt makes a lookup give up soon once queries are refused.
    twk::testing::write_text_file(conf_, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    // The bind mount replaces resolv.conf only for the isolated run.
    if (::mount(conf_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
      throw std::runtime_error("cannot replace /etc/resolv.conf");
  }
  ~SilentNameServer() { close(); }
  // Whether a query came within `limit`.
  bool queried(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    // Readability with one descriptor means at least one query datagram has arrived.
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
  // From now on every query is refused at once.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  twk::testing::TempDir dir_{"twk-dns"};
  fs::path conf_;
  int fd_ = -1;
};

TEST_F(IsolatedCommands, StartServerAnswersWhileItsFirstResolutionStillWaits) {
  if (!twk::testing::run_isolated()) return;
  SilentNameServer dns;
  const std::uint16_t port = twk::testing::free_port();
  auto [handled, responder] =
      send("start_server", shell::Json{{"port", port}, {"interval", 1}}.dump());
  ASSERT_TRUE(handled);
  const auto answer = responder->wait(20s);
  // A query arriving shows the task's first resolution had started, while the answer was still
  // required within the same window.
  ASSERT_TRUE(dns.queried(20s)) << "the first resolution never started";
  ASSERT_TRUE(answer) << "no answer while the first resolution waits";
  expect_null(*answer, "start_server");
  // No event had been recorded when the answer came, so start_server answers before its task
  // reports anything.
  EXPECT_EQ(answer->events_before, 0u) << "the answer comes before the task's first event";
  // Closing the socket lets the waiting resolution fail, so the task can go on to its refresh and
  // HTTP events.
  dns.close();

  // The task goes on: its refresh, then the HTTP service, each with its event.
  auto events = app_->events.wait_for(2, 60s);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].second.find("server.fetch"), std::string::npos) << events[0].second;
  EXPECT_NE(events[1].second.find("server.httpStarted"), std::string::npos) << events[1].second;
  expect_null(call("stop_server"), "stop_server");
  events = app_->events.wait_for(3, 60s);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].second, R"({"key":"server.stopSuccess","level":"info"})");
}

TEST_F(IsolatedCommands, HostsFileCommands) {
  if (!twk::testing::run_isolated()) return;
  put_hosts("127.0.0.1 localhost\n::1 localhost\n");
  // Without a block, clean_hosts still rewrites every line end as CRLF.
  expect_null(call("clean_hosts"), "clean_hosts without a block");
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\r\n::1 localhost\r\n");

  put_hosts("a\r\n# tarnwick begin\r\n1.2.3.4 x\r\n# tarnwick end\r\nb\r\n");
  expect_null(call("clean_hosts"), "clean_hosts");
  // The block and its marker lines are removed, and the lines around it keep their order.
  EXPECT_EQ(hosts(), "a\r\nb\r\n");

  EXPECT_EQ(call("check_permission").value, true);
  EXPECT_EQ(call("flush_dns").value, "DNS cache flushed successfully");
}

TEST_F(IsolatedCommands, CheckUpdateReportsANetworkFailure) {
  if (!twk::testing::run_isolated()) return;
  // Nothing but loopback exists here, so the release host cannot be reached.
  Answer a = call("check_update");
  EXPECT_FALSE(a.ok);
  // Only the error prefix is checked, since the rest depends on how the connection failed.
  EXPECT_TRUE(a.error.starts_with("网络请求错误: ")) << a.error;
}

}  // namespace
