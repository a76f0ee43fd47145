/*
 * Tests the list-download side of the refresh. hosts_source_url, http_reason_phrase and
 * build_hosts_with_block are checked as pure functions over table cases. download_list is driven
 * through download, which runs one transfer to completion on a private io_context and returns its
 * Result. The loopback servers give scripted replies, and NoProxies keeps proxy settings from the
 * environment out of each test unless one is set on purpose. Later tests cover the body size
 * bound, the overall deadline, proxy variables and cancellation via an awaitable race.
 */
#include "services/client_refresh.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "loopback_server.hpp"
#include "services/hosts_file.hpp"
#include "services/hosts_sources.hpp"
#include "test_support.hpp"

using namespace twk;
using namespace std::chrono_literals;

namespace {

using twk::testing::LoopbackServer;
using twk::testing::NoProxies;
using twk::testing::ok_reply;
using twk::testing::redirect_to;
using twk::testing::Reply;

// The cases show the rules. "official" picks the Github520 list only for that exact origin and the
// primary list otherwise. "custom" uses the custom address whenever it is non-empty, even if it is
// blank, and falls back by origin when it is empty. Any other method, including "Custom", behaves
// like an unknown method.
TEST(HostsSourceUrl, Rules) {
  const std::string primary(kPrimaryListUrl), github(kGithub520ListUrl);
  struct Case {
    const char *origin, *custom, *method;
    std::string expected;
  } cases[] = {
      {"Tarnwick", "", "official", primary},
      {"Github520", "", "official", github},
      {"", "", "", primary},
      {"github520", "", "official", primary},              // case-sensitive
      {"Github520", "http://x/list", "official", github},  // custom address ignored
      {"Tarnwick", "http://x/list", "custom", "http://x/list"},
      {"Github520", " ", "custom", " "},  // blanks are not empty
      {"Github520", "", "custom", github},
      {"Tarnwick", "", "custom", primary},
      {"Tarnwick", "http://x/list", "Custom", primary},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hosts_source_url(c.origin, c.custom, c.method), c.expected)
        << c.origin << "|" << c.custom << "|" << c.method;
  EXPECT_TRUE(primary.starts_with("https://") && primary.ends_with("/hosts.txt")) << primary;
}

TEST(HttpReasonPhrase, StandardAndUnknown) {
  // Standard codes map to their phrases. Unassigned codes such as 306 and 599, and 0, all give the
  // same unknown-status text.
  const std::pair<long, std::string_view> cases[] = {
      {404, "Not Found"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {425, "Too Early"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {511, "Network Authentication Required"},
      {306, "<unknown status code>"},
      {599, "<unknown status code>"},
      {0, "<unknown status code>"},
  };
  // Both http_reason_phrase and the table use long codes; the code is streamed on failure to
  // identify the case.
  for (const auto& [code, phrase] : cases) EXPECT_EQ(http_reason_phrase(code), phrase) << code;
}

// The current text is kept, and the list's usable lines go between the begin and end markers.
// Comment-only, blank and whitespace-only lines are dropped, including a line holding only U+3000.
// Kept lines keep their indentation, trailing spaces and inline comments, but every line end
// becomes CRLF.
TEST(BuildHostsWithBlock, UsableLinesCopiedExactly) {
  EXPECT_EQ(build_hosts_with_block("a\r\n", "# only comments\n\n   \n\t# indented\n\u3000\n"),
            "a\r\n# tarnwick begin\r\n# tarnwick end\r\n");
  // Even with nothing to keep and nothing to add, the two marker lines are written.
  EXPECT_EQ(build_hosts_with_block("", ""), "# tarnwick begin\r\n# tarnwick end\r\n");

  const std::string lf = "# head\n  140.82.112.3 example.org   # inline\n1.2.3.4\tb \n#x\n";
  const std::string crlf =
      "# head\r\n  140.82.112.3 example.org   # inline\r\n1.2.3.4\tb \r\n#x\r\n";
  const std::string expected =
      "127.0.0.1 localhost\r\n# tarnwick begin\r\n  140.82.112.3 example.org   # inline\r\n"
      "1.2.3.4\tb \r\n# tarnwick end\r\n";
  EXPECT_EQ(build_hosts_with_block("127.0.0.1 localhost\r\n", lf), expected);
  // LF and CRLF lists give identical output, so the line ending of the source does not matter.
  EXPECT_EQ(build_hosts_with_block("127.0.0.1 localhost\r\n", crlf), expected);
  // A last line without a line end still counts.
  EXPECT_EQ(build_hosts_with_block("", "1.1.1.1 a"),
            "# tarnwick begin\r\n1.1.1.1 a\r\n# tarnwick end\r\n");
}

// Writes through a raw pointer, so the optional must outlive the coroutine; download guarantees
// this by finishing ctx.run() before reading it.
asio::awaitable<void> store_download(std::string url, std::optional<Result<std::string>>* out) {
  out->emplace(co_await download_list(std::move(url)));
}

Result<std::string> download(const std::string& url) {
  asio::io_context ctx;
  std::optional<Result<std::string>> out;
  asio::co_spawn(ctx, store_download(url, &out), [](std::exception_ptr e) {
    // Rethrowing here makes an exception from the coroutine leave ctx.run() in download.
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
  // Reached only if the coroutine ended without storing a result.
  if (!out) return fail("<no result>");
  return std::move(*out);
}

using twk::testing::ScopedEnv;

// Covers a plain body, a redirect that is followed to "/list", a chunked body that is reassembled,
// and a 204 reply that gives an empty body.
TEST(DownloadList, BodiesAndRedirects) {
  NoProxies no_proxies;
  LoopbackServer server({
      {"/list", ok_reply("# list\r\n1.2.3.4 a\r\n")},
      {"/old", redirect_to("/list")},
      {"/chunked",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
        "4\r\n1.2.\r\n5\r\n3.4 b\r\n0\r\n\r\n"}},
      {"/empty", {"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"}},
  });
  const std::pair<const char*, std::string> cases[] = {
      {"/list", "# list\r\n1.2.3.4 a\r\n"},
      {"/old", "# list\r\n1.2.3.4 a\r\n"},
      {"/chunked", "1.2.3.4 b"},
      {"/empty", ""},
  };
  for (const auto& [path, body] : cases) {
    auto r = download(server.url(path));
    ASSERT_TRUE(r) << path << ": " << r.error();
    EXPECT_EQ(*r, body) << path;
  }
  // A plain GET with nothing of our own added.
  const auto first = server.requests().front();
  EXPECT_TRUE(first.starts_with("GET /list HTTP/1.1\r\n")) << first;
  EXPECT_EQ(first.find("User-Agent"), std::string::npos) << first;
  EXPECT_EQ(first.find("Accept-Encoding"), std::string::npos) << first;
}

// closed_port gives a port with nothing listening, so a connection to it is refused.
TEST(DownloadList, FailureMessages) {
  NoProxies no_proxies;
  const std::string refused = "http://127.0.0.1:" + std::to_string(LoopbackServer::closed_port());
  LoopbackServer server({
      {"/missing",
       {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
        "not found"}},
      {"/odd-reason", {"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}},
      {"/unknown", {"HTTP/1.1 599 Whatever\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}},
      {"/404-cut", {"HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\nab"}},
      {"/cut", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n1.2.3.4 a\r\n"}},
      {"/away", redirect_to(refused + "/list")},
      {"/loop", redirect_to("/loop")},
  });
  // The fetch prefix covers status, connection, scheme and redirect failures; the read prefix
  // covers a body that ends early or is too large.
  const std::string fetch = "获取最新的hosts失败: ", read = "读取最新的hosts失败: ";
  struct Case {
    std::string url;
    std::string expected;
    bool exact;
  } cases[] = {
      {server.url("/missing"), fetch + "HTTP 404 Not Found", true},
      {server.url("/odd-reason"), fetch + "HTTP 500 Internal Server Error", true},
      {server.url("/unknown"), fetch + "HTTP 599 <unknown status code>", true},
      {server.url("/404-cut"), fetch + "HTTP 404 Not Found", true},
      {server.url("/cut"), read, false},
      {refused + "/list", fetch, false},
      {server.url("/away"), fetch, false},
      {server.url("/loop"), fetch, false},
      {"file:///etc/hosts", fetch, false},
      {"not an address", fetch, false},
      // No scheme: not guessed, so the server that listens there is never asked.
      {server.url("/missing").substr(7), fetch, false},
  };
  for (const auto& c : cases) {
    auto r = download(c.url);
    ASSERT_FALSE(r) << c.url << " gave a body of " << r->size() << " bytes";
    // Exact cases must match the whole message. The others must start with the prefix and carry
    // some cause text after it, which the size check makes sure is present.
    if (c.exact) {
      EXPECT_EQ(r.error(), c.expected) << c.url;
    } else {
      EXPECT_TRUE(r.error().starts_with(c.expected)) << c.url << ": " << r.error();
      EXPECT_GT(r.error().size(), c.expected.size()) << c.url << ": cause missing";
    }
  }
}

// A body of exactly kMaxListBytes is accepted, and one byte more is refused; the message spells
// the bound out as a decimal byte count.
TEST(DownloadList, BodySizeBound) {
  NoProxies no_proxies;
  const auto sized = [](std::size_t n) {
    return Reply{
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\nConnection: close\r\n\r\n",
        n};
  };
  LoopbackServer server({{"/exact", sized(kMaxListBytes)}, {"/over", sized(kMaxListBytes + 1)}});
  auto exact = download(server.url("/exact"));
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), kMaxListBytes);
  auto over = download(server.url("/over"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "读取最新的hosts失败: response body exceeds 16777216 bytes");
}

TEST(DownloadList, OverallDeadline) {
  NoProxies no_proxies;
  Reply trickle{"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nConnection: close\r\n\r\n"};
  // The reply never finishes, so only the deadline passed to download_list can end the transfer.
  trickle.trickle = true;  // fast enough for every per-second bound, never done
  LoopbackServer server({{"/slow", trickle}});
  asio::io_context ctx;
  std::optional<Result<std::string>> out;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        out.emplace(co_await download_list(server.url("/slow"), std::chrono::seconds(2)));
      },
      asio::detached);
  const auto started = std::chrono::steady_clock::now();
  ctx.run();
  // The 30 s ceiling shows the 2 s deadline ended the transfer rather than some longer default.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // out must be set and must hold an error, not a body.
  ASSERT_TRUE(out && !*out);
  EXPECT_EQ(out->error(), "获取最新的hosts失败: the download did not complete within 2 seconds");
}

TEST(DownloadList, ProxiesFromEnvironment) {
  NoProxies no_proxies;
  // The proxy's route is keyed by the absolute URL, as a proxied request line carries the whole
  // address.
  LoopbackServer proxy({{"http://127.0.0.2:1/hosts.txt", ok_reply("via proxy")}});
  {
    // The upper-case name counts as well; the target itself refuses connections.
    ScopedEnv http("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
    auto r = download("http://127.0.0.2:1/hosts.txt");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "via proxy");
  }
  {
    LoopbackServer direct({{"/list", ok_reply("direct")}});
    // The proxy points at a closed port, so success here shows that NO_PROXY made the download go
    // direct.
    ScopedEnv http("HTTP_PROXY",
                   "http://127.0.0.1:" + std::to_string(LoopbackServer::closed_port()));
    ScopedEnv no("NO_PROXY", "127.0.0.1");
    auto r = download(direct.url("/list"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "direct");
  }
}

// Stands between the caller and the download, as the refresh does.
asio::awaitable<Result<std::string>> relay(std::string url) {
  co_return co_await download_list(std::move(url));
}

// Completes once the server has taken one more request than `seen`: the transfer is under way.
asio::awaitable<void> until_requested(const LoopbackServer& server, std::size_t seen) {
  // Polls every 20 ms; it finishes once the request count exceeds seen, meaning this round's
  // request has arrived.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (server.requests().size() <= seen) {
    timer.expires_after(20ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The || operator completes with whichever side finishes first and cancels the other; index 0
// means the download won, 1 means the request watcher did.
asio::awaitable<void> race_against_timer(const LoopbackServer& server, std::string url, bool nested,
                                         int* winner) {
  using namespace asio::experimental::awaitable_operators;
  // seen is taken before the download starts, so the watcher waits for this round's request and
  // not an earlier one.
  const std::size_t seen = server.requests().size();
  // nested puts relay between the race and download_list, so the cancellation has to pass through
  // one more coroutine frame.
  auto download = nested ? relay(std::move(url)) : download_list(std::move(url));
  auto r = co_await (std::move(download) || until_requested(server, seen));
  *winner = static_cast<int>(r.index());
}

TEST(DownloadList, CancellationAbortsTheTransfer) {
  NoProxies no_proxies;
  // "/silent" never sends a reply, so the download can only end by being cancelled.
  LoopbackServer server({{"/silent", Reply{"", 0, true}}});
  for (const bool nested : {false, true}) {
    asio::io_context ctx;
    int winner = -1;
    asio::co_spawn(ctx, race_against_timer(server, server.url("/silent"), nested, &winner),
                   [](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                   });
    // Returns only once nothing is pending any more: the cancelled download holds no work.
    ctx.run_for(30s);
    // stopped() is true only if run_for returned because the work ran out, not because the 30 s
    // limit hit.
    EXPECT_TRUE(ctx.stopped()) << "io_context still busy";
    EXPECT_EQ(winner, 1) << "nested=" << nested;

    // The transfer thread gives up the connection soon after.
    const int expected = nested ? 2 : 1;
    // The server is shared by both rounds, so hang-ups accumulate: 1 after the first round and 2
    // after the second. The loop waits up to 200 × 50 ms = 10 s.
    for (int i = 0; i < 200 && server.hung_up() < expected; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.hung_up(), expected) << "nested=" << nested;
  }
}

}  // namespace
