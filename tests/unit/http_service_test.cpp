/*
 * Tests the HTTP service at three levels. First the pure helpers `request_path` and
 * `compose_reply`. Then the accept loop, run in a forked child whose view of the executable's
 * folder is a private bind of `out_`, so each test writes its own hosts.txt and hosts.json with
 * `put`. A blocking loopback client in `round_trip` reads until the server closes, and the result
 * is compared with replies built by `head` and `reply`, or checked by `page_body` and
 * `is_builtin_page`. Last, `http_server_task` runs on a thread through `TaskRun`, and its events
 * and `export_default_template` are checked.
 */
#include "services/http_service.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/platform.hpp"
#include "services/accept_loop.hpp"
#include "services/config.hpp"
#include "services/landing_page.hpp"
#include "services/server_refresh.hpp"
#include "services/text.hpp"
#include "test_support.hpp"

using namespace twk;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using asio::ip::tcp;

namespace {

// Status line and the three headers in the order the server must send them; `length` is a byte
// count, so head("text/plain", 2) yields "Content-Length: 2".
std::string head(std::string_view type, std::size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(length) +
         "\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
}
// Content-Length comes from body.size(), which counts UTF-8 bytes rather than characters.
std::string reply(std::string_view type, std::string_view body) {
  return head(type, body.size()) + std::string(body);
}
// The reply when hosts.json is missing or unusable: body "[]", two bytes long.
const std::string kNoJson = reply("application/json", "[]");
// The reply when hosts.txt is missing or unusable; its body is 14 bytes long, which the end of the
// first file test asserts.
const std::string kNoText = reply("text/plain", "# no hosts yet");
const std::string kPageHead = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n";

// The body of a page reply, after checking the headers and that Content-Length counts its bytes.
std::string page_body(const std::string& r) {
  // The header block must match exactly: these four lines, in this order, with nothing extra;
  // group 1 captures the declared length.
  const std::regex shape(
      "HTTP/1\\.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: (\\d+)\r\n"
      "Access-Control-Allow-Origin: \\*\r\n\r\n");
  std::smatch m;
  // With no blank line, `headers` is the whole reply and cannot match `shape`, so the later `end +
  // 4` only runs when `end` was found.
  const std::size_t end = r.find("\r\n\r\n");
  const std::string headers = end == std::string::npos ? r : r.substr(0, end + 4);
  if (!std::regex_match(headers, m, shape)) {
    ADD_FAILURE() << "not a page reply: " << r.substr(0, 200);
    return "";
  }
  const std::string body = r.substr(end + 4);
  // The declared Content-Length must equal the bytes that actually follow the blank line.
  EXPECT_EQ(std::stoul(m[1].str()), body.size());
  return body;
}

// The built-in page with its placeholders filled: version 4.1.0, a time of the right form.
bool is_builtin_page(const std::string& body) {
  const std::string page = replace_all(builtin_landing_page(), "{{TWK_VERSION}}", "4.1.0");
  // Both "{{TWK_UPDATE_TIME}}" and a time such as "2024-05-01 08:00:00" are 19 characters, so a
  // filled page has the same size as the template; only the first placeholder is checked.
  const std::size_t at = page.find("{{TWK_UPDATE_TIME}}");
  // A page without a time placeholder must match byte for byte.
  if (at == std::string::npos) return body == page;
  const std::string after = page.substr(at + 19);
  // Prefix equal, the 19 characters at `at` shaped like a date and time, and the rest equal after
  // them.
  return body.size() == page.size() && body.compare(0, at, page, 0, at) == 0 &&
         std::regex_match(body.substr(at, 19),
                          std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")) &&
         body.compare(at + 19, std::string::npos, after) == 0;
}

// Blocking loopback client: sends `request`, optionally ends its sending side, reads to the end.
std::string round_trip(std::uint16_t port, std::string_view request, bool end_sending = false) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  // A 30-second receive time-out turns a server that never closes into a read error rather than a
  // hung test.
  timeval limit{30, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // An empty request sends nothing at all, so the server sees only the connection and, with
  // `end_sending`, its end.
  if (!request.empty()) asio::write(s, asio::buffer(request));
  if (end_sending) s.shutdown(tcp::socket::shutdown_send);
  std::string got;
  char buf[65536];
  asio::error_code ec;
  while (true) {
    // Reads until any error; eof marks a normal close, and the bytes returned by that last call
    // are kept before the loop stops.
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    got.append(buf, n);
    if (ec) break;
  }
  return got;
}

// A fresh home folder, so config.yml starts from the defaults.
class HttpTest : public twk::testing::TempHomeTest {
 protected:
  // Saves a default config whose only change is the template path, in the fixture's temporary
  // home.
  void use_template(const fs::path& path) {
    AppConfig config;
    config.server.template_path = path.string();
    ASSERT_TRUE(save_app_config(config));
  }
};

// The service's accept loop on 127.0.0.1, in a child process whose view of
// the executable's folder is the temporary folder `out_` (a private mount), so the tests own
// their hosts.txt and hosts.json and leave the build folder alone.
class Served : public HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    out_ = home_ / "out";
    fs::create_directory(out_);
    asio::io_context io;
    // The listener is bound and listening before the fork, so clients may connect as soon as
    // `port_` is known; connections queue until the child accepts.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = acceptor.local_endpoint().port();
    // release() takes the descriptor out of asio, so the child can adopt it and the parent can
    // close its own copy.
    const int listener = acceptor.release();
    // The child writes one byte only after isolation succeeded and the loop was spawned; if it
    // exits early, the write end closes and the parent's read returns 0.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      ::close(ready[0]);
      // A new mount namespace, made recursively private so that the bind of `out_` over the
      // program's output folder never propagates to the host.
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(out_.c_str(), server_output_dir().c_str(), nullptr, MS_BIND, nullptr) != 0)
        ::_exit(2);
      asio::io_context child_io;
      // Adopts the inherited listening descriptor in the child's own io_context.
      tcp::acceptor served(child_io, tcp::v4(), listener);
      // `never_stops` stays in scope while child_io.run() is running, so the sending side of the
      // watch is never dropped; the child ends only by SIGKILL in TearDown.
      auto [never_stops, stop] = make_watch(child_io.get_executor());
      // `bound_` is the connection limit; subclasses set it before SetUp runs, so the forked child
      // inherits it.
      asio::co_spawn(child_io, serve_until_stopped(served, stop, bound_), asio::detached);
      (void)!::write(ready[1], "r", 1);
      ::close(ready[1]);
      child_io.run();
      ::_exit(0);
    }
    ::close(listener);
    ::close(ready[1]);
    char c;
    const bool isolated = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    ASSERT_TRUE(isolated) << "could not isolate the server (needs root for namespaces)";
  }
  void TearDown() override {
    // `child_` stays -1 when SetUp failed before forking; the child is killed and then reaped, so
    // no zombie outlives the test.
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    HttpTest::TearDown();
  }
  // Written into `out_`, which is the folder the child reads hosts.txt and hosts.json from.
  void put(const char* name, std::string_view bytes) {
    ASSERT_TRUE(write_file(out_ / name, bytes));
  }

  fs::path out_;
  std::uint16_t port_ = 0;
  pid_t child_ = -1;
  std::size_t bound_ = 0;  // 0: from the descriptor limit
};

// The same service with room for three connections.
class ServedFull : public Served {
 protected:
  // Set in the constructor so that it is in place before Served::SetUp forks.
  ServedFull() { bound_ = 3; }
};

// The path is the second white-space-separated word of the first line, where CR and U+3000 count
// as white space; fewer than two words on that line gives "/", and a byte that is not UTF-8 comes
// back replaced instead of raw.
TEST(RequestPath, SecondWordOfTheFirstLineElseRoot) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET /hosts.txt HTTP/1.1\r\nHost: x\r\n\r\n", "/hosts.txt"},
      {"GET /hosts.txt", "/hosts.txt"},
      {"GET  \t /a?b=c \t HTTP/1.1\r\n", "/a?b=c"},
      {"GET\xE3\x80\x80/a HTTP/1.1", "/a"},  // U+3000 is white space too
      {"GET /a\r", "/a"},
      {"", "/"},
      {"GET", "/"},
      {"GET\r\n/hosts.txt x", "/"},
      {"\r\nGET /hosts.txt HTTP/1.1", "/"},
      {"GET /\xFF HTTP/1.1", "/\xEF\xBF\xBD"},
  };
  for (const auto& [request, path] : cases) EXPECT_EQ(request_path(request), path) << request;
}

TEST(ComposeReply, ThreeHeadersAndALengthInBytes) {
  // "é" is two bytes in UTF-8, hence Content-Length 2.
  EXPECT_EQ(compose_reply({"200 OK", "text/plain", "é"}),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
            "Access-Control-Allow-Origin: *\r\n\r\n\xC3\xA9");
}

TEST_F(Served, FilesAreServedWholeAndFallBackWhenMissingOrNotUtf8) {
  const std::string text =
      build_hosts_text({{"140.82.112.3", "github.com"}}, "2024-05-01 08:00:00");
  const std::string json = R"([["140.82.112.3","github.com"]])";
  put("hosts.txt", text);
  put("hosts.json", json);
  EXPECT_EQ(round_trip(port_, "GET /hosts.txt HTTP/1.1\r\nHost: x\r\n\r\n"),
            reply("text/plain", text));
  EXPECT_EQ(round_trip(port_, "GET /hosts.json HTTP/1.1\r\nHost: x\r\n\r\n"),
            reply("application/json", json));

  // A single byte that is not UTF-8 makes the whole file unusable, so the fallback text is served
  // instead.
  put("hosts.txt", "1.2.3.4 \xFF\n");
  EXPECT_EQ(round_trip(port_, "GET /hosts.txt HTTP/1.1\r\n\r\n"), kNoText);

  // Missing files give the same fallbacks as invalid ones.
  fs::remove(out_ / "hosts.txt");
  fs::remove(out_ / "hosts.json");
  EXPECT_EQ(round_trip(port_, "GET /hosts.txt HTTP/1.1\r\n\r\n"), kNoText);
  EXPECT_EQ(round_trip(port_, "GET /hosts.json HTTP/1.1\r\n\r\n"), kNoJson);
  EXPECT_NE(kNoText.find("Content-Length: 14\r\n"), std::string::npos);
  EXPECT_NE(kNoJson.find("Content-Length: 2\r\n"), std::string::npos);
}

TEST_F(Served, AnyMethodAndSpacingGetsTheSameReplyFromTheFirstReadAlone) {
  // No request is ended with an empty line or closed, so a server that waited for more would
  // run into its time-out and answer nothing.
  const std::vector<std::string> requests = {
      "GET /hosts.json HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /hosts.json HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde",
      "HEAD /hosts.json HTTP/1.1\r\n\r\n",
      "GET  \t /hosts.json   HTTP/1.1\r\n",
      "GET /hosts.json HTTP/1.1\r\nX-Pad: " + std::string(10000, 'a'),
  };
  // The last request has an unterminated 10000-byte header, so only an answer taken from the first
  // read can arrive before the client's time-out.
  for (const auto& request : requests)
    EXPECT_EQ(round_trip(port_, request), kNoJson) << request.substr(0, 40);
}

// Only the exact, case-sensitive paths /hosts.txt and /hosts.json select a file; a query string, a
// trailing slash, or a first line without a path all get the page.
TEST_F(Served, EveryOtherPathGetsTheBuiltInPage) {
  const std::vector<std::pair<std::string, bool>> requests = {
      {"GET / HTTP/1.1\r\n\r\n", false},
      {"GET /hosts.txt?x=1 HTTP/1.1\r\n\r\n", false},
      {"GET /HOSTS.TXT HTTP/1.1\r\n\r\n", false},
      {"GET /hosts.txt/ HTTP/1.1\r\n\r\n", false},
      {"GET /hosts.tx", false},  // the first read ends inside the path
      {"GET\r\n", false},
      {"\r\nGET /hosts.txt HTTP/1.1\r\n\r\n", false},
      {"", true},  // closed at once, nothing sent
  };
  // Only the empty request shuts the sending side, so the server sees end of stream with no bytes
  // at all.
  for (const auto& [request, end_sending] : requests) {
    const std::string r = round_trip(port_, request, end_sending);
    EXPECT_TRUE(is_builtin_page(page_body(r))) << "for " << request;
  }
}

// True while the peer has neither closed nor reset the connection (nothing to read yet).
bool still_open(tcp::socket& s) {
  char c;
  // MSG_PEEK leaves any byte unread. EAGAIN means open and idle; 0 means closed, and a byte or
  // another error also reads as not open.
  const ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

TEST_F(Served, SilentPeersHoldOffNobodyAndAreClosedAfterTheTimeOut) {
  asio::io_context io;
  std::vector<tcp::socket> silent;
  // Twenty idle connections stay under the default bound taken from the descriptor limit, so none
  // of them is displaced.
  for (int i = 0; i < 20; ++i) {
    silent.emplace_back(io);
    silent.back().connect({asio::ip::address_v4::loopback(), port_});
  }
  // Answered while every silent peer is still connected: none of them has to time out first.
  EXPECT_EQ(round_trip(port_, "GET /hosts.json HTTP/1.1\r\n\r\n"), kNoJson);
  for (auto& s : silent) EXPECT_TRUE(still_open(s));
  // Each is closed after its own time-out, without a reply.
  for (auto& s : silent) {
    char c;
    asio::error_code ec;
    // These sockets have no receive time-out, so the read blocks until the server's own time-out
    // closes them; 0 bytes with eof means a close with no reply.
    EXPECT_EQ(s.read_some(asio::buffer(&c, 1), ec), 0u);
    EXPECT_EQ(ec, asio::error::eof) << "closed without a reply";
  }
}

TEST_F(ServedFull, ANewPeerTakesThePlaceOfTheLongestSilentConnection) {
  asio::io_context io;
  std::vector<tcp::socket> silent;
  const auto connect_silent = [&] {
    silent.emplace_back(io);
    silent.back().connect({asio::ip::address_v4::loopback(), port_});
  };
  const auto closed_without_reply = [](tcp::socket& s) {
    char c;
    asio::error_code ec;
    // Not open by the peek, then a clean eof with no bytes, which rules out a reset or a reply.
    return !still_open(s) && s.read_some(asio::buffer(&c, 1), ec) == 0 && ec == asio::error::eof;
  };
  // Fills all three places of ServedFull with idle peers.
  for (int i = 0; i < 3; ++i) connect_silent();
  // Every place is held by a silent peer: the oldest gives way at once, not after its time-out.
  EXPECT_EQ(round_trip(port_, "GET /hosts.json HTTP/1.1\r\n\r\n"), kNoJson);
  EXPECT_TRUE(closed_without_reply(silent[0]));
  EXPECT_TRUE(still_open(silent[1]));
  EXPECT_TRUE(still_open(silent[2]));

  // round_trip's connection has closed, which leaves a free place; silent[3] fills it, and the
  // next request displaces silent[1], now the longest idle.
  connect_silent();  // a free place, then full again
  EXPECT_EQ(round_trip(port_, "GET /hosts.json HTTP/1.1\r\n\r\n"), kNoJson);
  EXPECT_TRUE(closed_without_reply(silent[1]));
  EXPECT_TRUE(still_open(silent[2]));
  EXPECT_TRUE(still_open(silent[3]));
}

TEST_F(Served, ALongRequestStillGetsTheWholeReplyAtReadingSpeed) {
  // More than one read's worth of request: the rest stays unread when the reply is done. Closing
  // then would reset the connection and drop reply bytes the client has not read yet.
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port_});
  // A 4096-byte receive buffer keeps the reply from fitting in the kernel at once, so the server
  // must keep writing while the client drains it slowly.
  const int small = 4096;
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // The request is over 6000 bytes, more than one read's worth, as the comment above requires.
  asio::write(s, asio::buffer("GET / HTTP/1.1\r\nCookie: " + std::string(6000, 'c') + "\r\n\r\n"));
  std::string got;
  char buf[1024];
  asio::error_code ec;
  while (!ec) {
    std::this_thread::sleep_for(1ms);  // a client that reads at an ordinary pace
    got.append(buf, s.read_some(asio::buffer(buf), ec));
  }
  // A reset would show here as an error other than eof and would lose reply bytes.
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  EXPECT_TRUE(is_builtin_page(page_body(got))) << got.size() << " bytes";
}

TEST_F(Served, TemplateFileWithPlaceholdersElseTheBuiltInPage) {
  const fs::path custom = home_ / "custom.html";
  // Each placeholder appears twice, plus an unclosed "{{TWK_VERSION" that must stay literal, then
  // a two-byte "é".
  ASSERT_TRUE(write_file(custom,
                         "<p>{{TWK_VERSION}}|{{TWK_UPDATE_TIME}}|{{TWK_VERSION}}|"
                         "{{TWK_UPDATE_TIME}}|{{TWK_VERSION</p>é"));
  use_template(custom);
  const std::string body = page_body(round_trip(port_, "GET / HTTP/1.1\r\n\r\n"));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      body, m,
      std::regex("<p>4\\.1\\.0\\|(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)\\|4\\.1\\.0\\|"
                 "(.{19})\\|\\{\\{TWK_VERSION</p>\xC3\xA9")))
      << body;
  // Both time placeholders in one reply get the same text.
  EXPECT_EQ(m[1], m[2]);

  ASSERT_TRUE(write_file(custom, "plain"));
  // The template file is read again on each build, so editing it without re-saving the config
  // takes effect; with no placeholders it is returned as it is, for any path.
  EXPECT_EQ(build_http_response("/x").body, "plain");

  // A template that is not UTF-8, or a missing one, falls back to the built-in page.
  ASSERT_TRUE(write_file(custom, "not \xFF utf-8"));
  EXPECT_TRUE(is_builtin_page(build_http_response("/").body));
  use_template(home_ / "missing.html");
  EXPECT_TRUE(is_builtin_page(build_http_response("/").body));
}

// ---- The desktop HTTP task

struct RecordingSink : RecordingEventSink {
  // Waits up to 20 seconds for `n` events.
  std::vector<Event> wait_for(std::size_t n) const { return RecordingEventSink::wait_for(n, 20s); }
};

using twk::testing::can_bind;
using twk::testing::free_port;

// Runs http_server_task on a thread; `ended` tells whether it has finished.
struct TaskRun {
  asio::io_context io;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  WatchSender stop;
  std::atomic<bool> ended{false};
  std::thread thread;

  // The watch receiver goes to the task, and the sender stays in `stop` for the test to send a
  // value or to drop.
  explicit TaskRun(std::uint16_t port) {
    auto [tx, rx] = make_watch(io.get_executor());
    stop = std::move(tx);
    // The completion handler sets `ended` whether the task returned or threw.
    asio::co_spawn(io, http_server_task(sink, port, std::move(rx)),
                   [this](std::exception_ptr) { ended = true; });
    // run_for bounds the thread at 30 seconds, should the task never end.
    thread = std::thread([this] { io.run_for(30s); });
  }
  // Stops and joins only if the test has not already joined.
  ~TaskRun() {
    io.stop();
    if (thread.joinable()) thread.join();
  }
  // Returns once io has no work left, that is, once the task ended or 30 seconds passed.
  void join() { thread.join(); }
};

TEST_F(HttpTest, TaskReportsItsPortServesAndEndsOnAStopOrAClosedFlag) {
  for (const bool close_instead : {false, true}) {
    SCOPED_TRACE(close_instead ? "flag closed" : "flag set");
    const std::uint16_t port = free_port();
    TaskRun run(port);
    // Exactly one event, "server-log", with the port in its params, is expected before any
    // request.
    const auto events = run.sink->wait_for(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "server-log");
    EXPECT_EQ(events[0].second, R"({"key":"server.httpStarted","params":{"port":)" +
                                    std::to_string(port) + R"(},"level":"success"})");
    EXPECT_EQ(round_trip(port, "GET /hosts.json HTTP/1.1\r\n\r\n")
                  .rfind("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", 0),
              0u);
    // While the task runs, the port cannot be bound by anyone else.
    EXPECT_FALSE(can_bind(port));

    // reset() drops the sending side of the watch; send(true) sets the flag. Either one must end
    // the task.
    if (close_instead)
      run.stop.reset();
    else
      run.stop.send(true);
    run.join();
    EXPECT_TRUE(run.ended);
    EXPECT_TRUE(can_bind(port)) << "the port is free again";
    // Stopping adds no event, so the start report stays the only one.
    EXPECT_EQ(run.sink->events().size(), 1u) << "the end is not reported";
  }
}

TEST_F(HttpTest, TaskReportsATakenPortAndEnds) {
  asio::io_context io;
  // Holding the port on every address makes the task's own bind fail.
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::address_v4::any(), 0));  // listening
  const std::uint16_t port = holder.local_endpoint().port();
  TaskRun run(port);
  run.join();
  EXPECT_TRUE(run.ended);
  ASSERT_EQ(run.sink->events().size(), 1u);
  EXPECT_EQ(run.sink->events()[0].first, "server-log");
  // The error text carries the system message and its number in this form.
  EXPECT_EQ(run.sink->events()[0].second,
            "{\"key\":\"server.startFail\","
            "\"params\":{\"error\":\"Address already in use (os error 98)\"},"
            "\"level\":\"error\"}");
}

TEST_F(HttpTest, ExportWritesTheBuiltInPageAsStored) {
  // With no application folder the export fails, and the failed export must not create that
  // folder.
  auto missing = export_default_template();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Failed to write template file: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(home_ / ".tarnwick"));

  fs::create_directory(home_ / ".tarnwick");
  auto written = export_default_template();
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, (home_ / ".tarnwick" / "server_template.html").string());
  // Read back with kMaxHostsFileBytes as the size limit; the file must hold the built-in page
  // unchanged, placeholders included.
  auto bytes = read_file_bytes(*written, kMaxHostsFileBytes);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, builtin_landing_page());
}

}  // namespace
