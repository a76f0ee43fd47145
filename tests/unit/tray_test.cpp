/*
 * Tests the desktop tray against a fake shell. It covers the choice of UI language from the locale
 * variables, the menu texts, the setup that registers the icon and its menu, icon and menu events,
 * and the items that start, stop or clean. The Tray fixture gives each test a fresh HOME and a
 * fake app with a "main" window. It also registers client and server states, each guarding an
 * optional stop sender whose presence marks a running loop. Menu handlers run on the app's main
 * thread through on_main. Items that touch /etc/hosts, the network or ports run only when
 * run_isolated allows, with lists served from loopback.
 */
#include "desktop/tray.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/app_state.hpp"
#include "fake_shell.hpp"
#include "isolated_run.hpp"
#include "loopback_server.hpp"
#include "services/role_state.hpp"
#include "test_support.hpp"

using namespace twk;
using namespace std::chrono_literals;
using twk::testing::FakeApp;
using twk::testing::ScopedEnv;
namespace fs = std::filesystem;

namespace {

const std::string kFetchSuccess = R"({"key":"client.fetchSuccess","level":"success"})";
const std::string kFetchStop = R"({"key":"client.fetchStop","level":"info"})";
const std::string kStopSuccess = R"({"key":"server.stopSuccess","level":"info"})";

std::size_t count_of(const std::vector<RecordingEventSink::Event>& events,
                     const std::string& payload) {
  // Counts exact payload matches, unlike the substring count used for the server task.
  return std::count_if(events.begin(), events.end(),
                       [&](const auto& e) { return e.second == payload; });
}

// The fake shell, keeping the tray icon's whole setup.
class TrayApp : public FakeApp {
 public:
  using FakeApp::FakeApp;
  Status add_tray_icon(shell::TrayIconSetup setup) override {
    {
      // The setup is recorded under the lock because it arrives on the app's main thread while the
      // test reads setups() from its own.
      std::lock_guard lock(mutex_);
      setups_.push_back(setup);
    }
    return FakeApp::add_tray_icon(std::move(setup));
  }
  std::vector<shell::TrayIconSetup> setups() const {
    std::lock_guard lock(mutex_);
    return setups_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<shell::TrayIconSetup> setups_;
};

// The locale variables, all unset unless given.
struct Locale {
  // An empty field removes that variable for the case, so the machine's own locale cannot leak
  // into the expectations.
  std::optional<std::string> language, lc_all, lc_messages, lang;
};
class ScopedLocale {
 public:
  explicit ScopedLocale(const Locale& l)
      : language_("LANGUAGE", l.language),
        lc_all_("LC_ALL", l.lc_all),
        lc_messages_("LC_MESSAGES", l.lc_messages),
        lang_("LANG", l.lang) {}

 private:
  ScopedEnv language_, lc_all_, lc_messages_, lang_;
};

class Tray : public twk::testing::TempHomeTest {
 protected:
  void SetUp() override {
    // Registers the client and server states that client_state and server_state look up later.
    desktop::manage_role_states(*app_);
    window_ = app_->add_window("main");
  }
  void TearDown() override { app_->shutdown(); }

  void menu(const std::string& id) {
    // on_main returns only after the handler has run on the main thread, so the checks that follow
    // see its effects.
    app_->on_main([&] { desktop::handle_tray_menu_event(*app_, id); });
  }

  ClientStateLock& client_state() { return app_->state<ClientStateLock>(); }
  ServerStateLock& server_state() { return app_->state<ServerStateLock>(); }
  // A state holds while a stop sender is stored in it, which is how a running loop of that role is
  // represented.
  bool client_holds() { return client_state().lock()->stop_sender.has_value(); }
  bool server_holds() { return server_state().lock()->stop_sender.has_value(); }

  template <class State>
  StopReceiver store_running(PoisonMutex<State>& state) {
    // Stores a sender as a running task would and returns its receiver, which turns ready once a
    // stop item fires that sender.
    auto [tx, rx] = make_stop_channel(app_->runtime());
    state.lock()->stop_sender = std::move(tx);
    return std::move(rx);
  }
  template <class State>
  static void poison(PoisonMutex<State>& state) {
    try {
      // Throwing while the guard is held leaves the PoisonMutex poisoned, and the exception is
      // caught so only the poison remains.
      auto guard = state.lock();
      throw std::runtime_error("a task fails while it holds the lock");
    } catch (const std::runtime_error&) {
    }
  }

  void write_config(const std::string& yaml) {
    fs::create_directories(home_ / ".tarnwick");
    std::ofstream(home_ / ".tarnwick" / "config.yml", std::ios::binary) << yaml;
  }

  std::shared_ptr<TrayApp> app_ = std::make_shared<TrayApp>(4);
  std::shared_ptr<twk::testing::FakeWindow> window_;
};

TEST(TrayLanguage, FirstPreferredLanguageChoosesTheTexts) {
  struct Case {
    Locale locale;
    std::string expected;
  };
  // Only the first entry of the colon-separated LANGUAGE counts, and it wins over LANG. Among the
  // other variables, LC_MESSAGES set to French wins over LANG set to Chinese. A "zh" prefix gives
  // zh-CN whatever the region, "ja" gives ja-JP, and everything else, unset included, gives en-US.
  const std::vector<Case> cases{
      {{"zh_TW:en", {}, {}, "en_US.UTF-8"}, "zh-CN"},
      {{{}, "zh_HK.UTF-8", {}, {}}, "zh-CN"},
      {{{}, {}, {}, "ja_JP.UTF-8"}, "ja-JP"},
      {{"ja", {}, {}, "de_DE.UTF-8"}, "ja-JP"},
      {{{}, {}, {}, "de_DE.UTF-8"}, "en-US"},
      {{"ZH_CN", {}, {}, {}}, "en-US"},  // the prefix is compared case-sensitively
      {{{}, {}, "fr_FR.UTF-8", "zh_CN.UTF-8"}, "en-US"},
      {{{}, {}, {}, "C.UTF-8"}, "en-US"},
      {{{}, {}, {}, "z"}, "en-US"},
      {{}, "en-US"},
  };
  for (const Case& c : cases) {
    // The ScopedLocale lasts one iteration, so each case starts from its own four variables and
    // the originals come back afterwards.
    ScopedLocale locale(c.locale);
    EXPECT_EQ(desktop::system_ui_language(), c.expected)
        << "LANGUAGE=" << c.locale.language.value_or("-") << " LC_ALL="
        << c.locale.lc_all.value_or("-") << " LC_MESSAGES=" << c.locale.lc_messages.value_or("-")
        << " LANG=" << c.locale.lang.value_or("-");
  }
}

TEST(TrayText, KnownPairsAndUnknowns) {
  EXPECT_EQ(desktop::tray_text("show", "zh-CN"), "显示主窗口");
  EXPECT_EQ(desktop::tray_text("flush_dns", "zh-CN"), "刷新 DNS");
  EXPECT_EQ(desktop::tray_text("clean_hosts", "en-US"), "Clean Hosts");
  EXPECT_EQ(desktop::tray_text("clean_hosts", "ja-JP"), "Hosts をクリア");
  EXPECT_EQ(desktop::tray_text("quit", "ja-JP"), "終了");
  // Both the id and the language must match exactly: other case, a trailing space, "en" alone or
  // an unlisted language all give "Unknown".
  for (const auto& [id, lang] : std::vector<std::pair<std::string, std::string>>{
           {"show", "fr-FR"}, {"show", "zh-TW"}, {"show", "en"}, {"show", "EN-US"},
           {"hide", "en-US"}, {"Show", "en-US"}, {"", "en-US"}, {"quit ", "en-US"}})
    EXPECT_EQ(desktop::tray_text(id, lang), "Unknown") << id << " / " << lang;
}

TEST_F(Tray, SetupAppliesTheChromeThenRegistersTheIconWithItsMenu) {
  ScopedLocale locale({"ja_JP", {}, {}, {}});
  write_config("lang: en-US\n");  // the configuration's language is never consulted
  // Only the locale picks the language, so the menu below is in Japanese despite the configured
  // language.
  ASSERT_TRUE(app_->on_main([&] { return desktop::setup_app(*app_); }));

  const auto calls = window_->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "set_decorations off"), calls.end());
  const auto setups = app_->setups();
  ASSERT_EQ(setups.size(), 1u);
  const shell::TrayIconSetup& tray = setups[0];
  EXPECT_EQ(tray.id, "main-tray");
  EXPECT_EQ(tray.tooltip, "Tarnwick");
  EXPECT_TRUE(tray.menu_on_left_click);
  // The icon is handed over already decoded as 44 by 44 RGBA pixels, 44 × 44 × 4 = 7744 bytes.
  EXPECT_EQ(tray.icon.width, 44);
  EXPECT_EQ(tray.icon.height, 44);
  EXPECT_EQ(tray.icon.rgba.size(), 44u * 44 * 4);
  EXPECT_TRUE(tray.on_menu && tray.on_icon);

  std::vector<std::string> shown;
  // Separators appear as "|", so the grouping of the items is checked along with their order and
  // texts.
  for (const auto& entry : tray.menu) {
    if (const auto* item = std::get_if<shell::MenuItem>(&entry))
      shown.push_back(item->id + "=" + item->text);
    else
      shown.push_back("|");
  }
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "show=ウィンドウを表示", "|", "start_client=クライアント起動",
                       "stop_client=クライアント停止", "|", "start_server=サーバー起動",
                       "stop_server=サーバー停止", "|", "flush_dns=DNS をフラッシュ",
                       "clean_hosts=Hosts をクリア", "|", "quit=終了"}));
}

TEST_F(Tray, UndecodableIconEndsTheProcess) {
  // The threadsafe style runs the death test in a freshly started copy of the binary, which fits a
  // fixture whose fake app already runs threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An icon that cannot be decoded ends the process with code 101 and this message, rather than
  // returning a failed Status.
  EXPECT_EXIT((void)desktop::setup_app_with_icon(*app_, "not a png"),
              ::testing::ExitedWithCode(101), "Failed to load tray icon: ");
}

TEST_F(Tray, ShowRequestsUnminimizeShowFocusEvenWhenOneFails) {
  menu("show");
  EXPECT_EQ(window_->calls(), (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  window_->clear_calls();
  window_->fail_on("unminimize", "refused");
  window_->fail_on("show", "refused");
  menu("show");
  // With the first two calls failing, the same three calls are made, so a failure does not cut the
  // sequence short.
  EXPECT_EQ(window_->calls(), (std::vector<std::string>{"unminimize", "show", "set_focus"}));
}

TEST_F(Tray, OnlyALeftReleaseOnTheIconShowsTheWindow) {
  using E = shell::TrayIconEvent;
  struct Case {
    E event;
    bool shows;
  };
  // Only a left-button click on release shows the window. For enter, move and leave, the button
  // and state given make no difference.
  const std::vector<Case> cases{
      {{E::Kind::click, E::Button::left, E::State::released}, true},
      {{E::Kind::click, E::Button::left, E::State::pressed}, false},
      {{E::Kind::click, E::Button::right, E::State::released}, false},
      {{E::Kind::click, E::Button::middle, E::State::released}, false},
      {{E::Kind::double_click, E::Button::left, E::State::released}, false},
      {{E::Kind::enter, E::Button::left, E::State::released}, false},
      {{E::Kind::move, E::Button::left, E::State::released}, false},
      {{E::Kind::leave, E::Button::left, E::State::released}, false},
  };
  for (const Case& c : cases) {
    window_->clear_calls();
    app_->on_main([&] { desktop::handle_tray_icon_event(*app_, c.event); });
    EXPECT_EQ(!window_->calls().empty(), c.shows)
        << "kind " << int(c.event.kind) << " button " << int(c.event.button) << " state "
        << int(c.event.state);
  }
  // The last case, leave, made no window call.
  EXPECT_EQ(window_->calls(), std::vector<std::string>{});
}

TEST_F(Tray, StopItemsFireTheirOwnStateOnlyAndAreHarmlessWhenIdle) {
  menu("stop_client");
  menu("stop_server");
  // Stop items with nothing stored do nothing and leave both states empty.
  EXPECT_FALSE(client_holds() || server_holds());

  StopReceiver client_task = store_running(client_state());
  StopReceiver server_task = store_running(server_state());
  menu("stop_client");
  EXPECT_TRUE(client_task.ready());
  EXPECT_FALSE(client_holds());
  // Each stop item fires and clears only its own state's sender.
  EXPECT_FALSE(server_task.ready());
  menu("stop_server");
  EXPECT_TRUE(server_task.ready());
  EXPECT_FALSE(server_holds());
  EXPECT_TRUE(app_->journal().empty()) << "no event, no tray change";
}

TEST_F(Tray, PoisonedStopLeavesThatStateAloneAndTheOtherWorks) {
  StopReceiver client_task = store_running(client_state());
  StopReceiver server_task = store_running(server_state());
  poison(client_state());
  menu("stop_client");
  // On a poisoned lock stop_client leaves the sender stored and unfired, and the server's separate
  // lock is unaffected.
  EXPECT_FALSE(client_task.ready());
  EXPECT_TRUE(client_holds());
  menu("stop_server");
  EXPECT_TRUE(server_task.ready());
}

TEST_F(Tray, QuitStopsBothRemovesTheIconAndExitsAndUnknownIdsDoNothing) {
  // Ids are matched exactly, so these near-misses neither journal anything nor touch the window.
  for (const char* id : {"", "Quit", "hide", "show_window"}) menu(id);
  EXPECT_TRUE(app_->journal().empty());
  EXPECT_TRUE(window_->calls().empty());

  ASSERT_TRUE(app_->on_main([&] { return desktop::setup_app(*app_); }));
  StopReceiver client_task = store_running(client_state());
  StopReceiver server_task = store_running(server_state());
  menu("quit");
  EXPECT_TRUE(client_task.ready() && server_task.ready());
  EXPECT_TRUE(app_->tray_ids().empty());
  const auto journal = app_->journal();
  ASSERT_GE(journal.size(), 2u);
  // The icon is removed before exit is requested, and the exit is the last entry in the journal.
  EXPECT_EQ(journal[journal.size() - 2], "remove_tray_icon main-tray");
  EXPECT_EQ(journal.back(), "exit 0");
}

// ---- Items that touch /etc/hosts, the network or the server's port: in an isolated copy.

class IsolatedTray : public Tray {
 protected:
  static std::string read_text(const fs::path& path) {
    std::stringstream s;
    s << std::ifstream(path, std::ios::binary).rdbuf();
    return s.str();
  }
  void put_hosts(const std::string& text) { twk::testing::write_text_file("/etc/hosts", text); }
  std::string hosts() { return read_text("/etc/hosts"); }
  void client_config(const std::string& url, int interval) {
    write_config("client:\n  interval: " + std::to_string(interval) +
                 "\n  method: custom\n  custom_url: " + url + "\n");
  }
  // Waits until `count` events arrived and a moment longer, to see that no more follow.
  std::vector<RecordingEventSink::Event> settle(std::size_t count) {
    // wait_for returns at count or after 20 s. The extra 300 ms lets any unexpected further event
    // arrive, so the size checks can catch extras.
    app_->events.wait_for(count, 20s);
    std::this_thread::sleep_for(300ms);
    return app_->events.events();
  }

  twk::testing::NoProxies no_proxies_;
};

// The comment line and the blank line must not reach the hosts block.
const std::string kList = "# list\n1.2.3.4 example.org\n\n5.6.7.8 example.net\n";

TEST_F(IsolatedTray, StartClientUsesTheSavedCustomListAndTwoStartsLeaveOneLoop) {
  // The rest of each isolated test runs only when run_isolated returns true.
  if (!twk::testing::run_isolated()) return;
  twk::testing::LoopbackServer lists({{"/custom.txt", twk::testing::ok_reply(kList)}});
  put_hosts("127.0.0.1 localhost\n");
  client_config(lists.url("/custom.txt"), 0);  // zero: the loop runs at the default period

  menu("start_client");
  auto events = settle(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (RecordingEventSink::Event{"client-log", kFetchSuccess}));
  // The existing line stays, and the block is appended with CRLF line endings and only the two
  // address lines of the list.
  EXPECT_EQ(hosts(),
            "127.0.0.1 localhost\r\n# tarnwick begin\r\n1.2.3.4 example.org\r\n"
            "5.6.7.8 example.net\r\n# tarnwick end\r\n");
  EXPECT_TRUE(client_holds());
  ASSERT_EQ(lists.requests().size(), 1u);
  EXPECT_TRUE(lists.requests()[0].starts_with("GET /custom.txt ")) << lists.requests()[0];

  // A second start stops the first loop (one fetchStop) and runs a new one (a second
  // fetchSuccess), so exactly one loop remains.
  menu("start_client");
  events = settle(3);
  EXPECT_EQ(count_of(events, kFetchSuccess), 2u);
  EXPECT_EQ(count_of(events, kFetchStop), 1u) << "the first loop stopped";
  EXPECT_EQ(events.size(), 3u);
  EXPECT_TRUE(client_holds());

  menu("stop_client");
  events = settle(4);
  EXPECT_EQ(count_of(events, kFetchStop), 2u) << "exactly one loop was left to stop";
  EXPECT_EQ(events.size(), 4u);
  EXPECT_FALSE(client_holds());
}

TEST_F(IsolatedTray, FailingStartReportsTheMessageAndStopsTheOldLoop) {
  if (!twk::testing::run_isolated()) return;
  twk::testing::LoopbackServer lists({{"/hosts.txt", twk::testing::ok_reply(kList)}});
  client_config(lists.url("/hosts.txt"), 1);
  menu("start_client");
  settle(1);
  ASSERT_TRUE(client_holds());
  const std::string before = hosts();

  // A closed port makes the next fetch fail, so the second start fails.
  client_config("http://127.0.0.1:" +
                    std::to_string(twk::testing::LoopbackServer::closed_port()) + "/x",
                1);
  menu("start_client");
  // Three events are expected: the first success, the old loop's stop and the failure. Only the
  // first one's position is fixed.
  const auto events = settle(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].second, kFetchSuccess);
  const auto fail = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.second.find("client.fetchFail") != std::string::npos;
  });
  ASSERT_NE(fail, events.end());
  EXPECT_EQ(fail->first, "client-log");
  const auto payload = nlohmann::json::parse(fail->second);
  EXPECT_EQ(payload["level"], "error");
  EXPECT_TRUE(payload["params"]["error"].get<std::string>().starts_with("获取最新的hosts失败: "))
      << fail->second;
  EXPECT_EQ(count_of(events, kFetchStop), 1u) << "the old loop was told to stop";
  EXPECT_FALSE(client_holds()) << "no loop runs afterwards";
  // The failed start leaves no loop running and /etc/hosts exactly as it was.
  EXPECT_EQ(hosts(), before);
}

TEST_F(IsolatedTray, PoisonedStartStillRunsItsLoopAndLeavesTheStateAlone) {
  if (!twk::testing::run_isolated()) return;
  twk::testing::LoopbackServer lists({{"/hosts.txt", twk::testing::ok_reply(kList)}});
  client_config(lists.url("/hosts.txt"), 1);
  StopReceiver earlier = store_running(client_state());
  poison(client_state());
  menu("start_client");
  const auto events = settle(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, kFetchSuccess);
  // The poisoned state is neither read nor replaced: the earlier sender is not fired, yet the new
  // loop still runs and reports success.
  EXPECT_FALSE(earlier.ready()) << "the stored sender was neither fired nor replaced";
  EXPECT_TRUE(client_holds());
}

TEST_F(IsolatedTray, StartServerUsesTheSavedPortAndReplacesARunningServer) {
  if (!twk::testing::run_isolated()) return;
  const std::uint16_t port = twk::testing::free_port();
  write_config("server:\n  interval: 0\n  port: " + std::to_string(port) + "\n");
  const std::string started =
      R"({"key":"server.httpStarted","params":{"port":)" + std::to_string(port) +
      R"(},"level":"success"})";
  // Polls at most 400 times 50 ms, that is 20 s, and returns how many matching events have
  // arrived.
  auto wait_for = [&](const std::string& payload, std::size_t count) {
    for (int i = 0; i < 400 && count_of(app_->events.events(), payload) < count; ++i)
      std::this_thread::sleep_for(50ms);
    return count_of(app_->events.events(), payload);
  };

  menu("start_server");
  ASSERT_EQ(wait_for(started, 1), 1u) << ::testing::PrintToString(app_->events.events());
  EXPECT_TRUE(server_holds());
  // The running server holds the port, so binding it from the test fails.
  EXPECT_FALSE(twk::testing::can_bind(port));

  // The second start reads the configuration afresh. It uses another port: the first server is
  // told to stop but not awaited, so it may still hold its own port for a moment.
  const std::uint16_t port2 = twk::testing::free_port();
  write_config("server:\n  interval: 0\n  port: " + std::to_string(port2) + "\n");
  const std::string started2 =
      R"({"key":"server.httpStarted","params":{"port":)" + std::to_string(port2) +
      R"(},"level":"success"})";
  menu("start_server");
  // Starting again stops the running server first, which shows as its stopSuccess report.
  EXPECT_EQ(wait_for(kStopSuccess, 1), 1u) << "the first server was told to stop";
  EXPECT_EQ(wait_for(started2, 1), 1u) << ::testing::PrintToString(app_->events.events());

  menu("stop_server");
  EXPECT_EQ(wait_for(kStopSuccess, 2), 2u);
  EXPECT_FALSE(server_holds());
  // Every event from both servers arrives on "server-log".
  for (const auto& [name, payload] : app_->events.events()) EXPECT_EQ(name, "server-log");
}

TEST_F(IsolatedTray, CleanRemovesTheBlockAndFlushReportsNothing) {
  if (!twk::testing::run_isolated()) return;
  put_hosts("a\r\n# tarnwick begin\r\n1.2.3.4 x\r\n# tarnwick end\r\nb\r\n");
  menu("clean_hosts");
  for (int i = 0; i < 100 && hosts().find("tarnwick") != std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  // The block goes together with its marker lines, and the lines around it stay with their CRLF
  // endings.
  EXPECT_EQ(hosts(), "a\r\nb\r\n");

  menu("flush_dns");
  std::this_thread::sleep_for(300ms);
  // Flushing DNS sends no event, journals nothing and makes no window call.
  EXPECT_TRUE(app_->events.events().empty());
  EXPECT_TRUE(app_->journal().empty());
  EXPECT_TRUE(window_->calls().empty());
}

}  // namespace
