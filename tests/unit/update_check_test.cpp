/*
 * Tests the update check. Tables cover version parsing and comparison, then check_update runs
 * against a local HTTP server that sends release documents, error statuses or broken bodies. Each
 * network case goes through the check helper, which gives every call its own io_context, so cases
 * share no event loop. The server records each request head it sees, so the last test can inspect
 * it.
 */
#include "desktop/update_check.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "loopback_server.hpp"

using namespace twk;
using namespace twk::desktop;
using twk::testing::LoopbackServer;
using twk::testing::ok_reply;
using twk::testing::Reply;

namespace {

// The completion handler rethrows any exception so it escapes io.run() and fails the test. If the
// coroutine never stored a result, the caller gets a failure reading "<no result>".
Result<UpdateInfo> check(const std::string& url) {
  asio::io_context io;
  std::optional<Result<UpdateInfo>> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await check_update(url)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return out ? std::move(*out) : Result<UpdateInfo>(fail("<no result>"));
}

Reply json_reply(const std::string& body) {
  Reply r = ok_reply(body);
  // find gives the first CRLF and +2 steps past it, so the header becomes the first one after the
  // status line.
  r.raw.insert(r.raw.find("\r\n") + 2, "Content-Type: application/json\r\n");
  return r;
}

// The name field should have no effect: expected results come from the tag and html_url alone.
std::string release(const std::string& tag) {
  return nlohmann::json{
      {"tag_name", tag}, {"html_url", "https://code.example/releases/" + tag}, {"name", "ignored"}}
      .dump();
}

}  // namespace

TEST(ParseVersion, PiecesThatReadAsNumbers) {
  // A piece is kept only when all of it reads as an unsigned 32-bit number, with at most one
  // leading plus. So "4.2.0-beta" drops "0-beta", "release-4.2.0" drops "release-4", and
  // 4294967296, one past the largest value, is dropped.
  const std::vector<std::pair<std::string, std::vector<std::uint32_t>>> cases = {
      {"4.1.0", {4, 1, 0}},
      {"", {}},
      {"4..1", {4, 1}},
      {"4.2.0-beta", {4, 2}},
      {"4.1.0-beta.2", {4, 1, 2}},
      {"release-4.2.0", {2, 0}},
      {" 4.2.0", {2, 0}},
      {"+5.0.0", {5, 0, 0}},
      {"++5.-1.+", {}},
      {"4.1.99999999999", {4, 1}},
      {"4294967295.4294967296", {4294967295u}},
      {"007.1", {7, 1}},
  };
  for (const auto& [text, pieces] : cases) EXPECT_EQ(parse_version(text), pieces) << text;
}

TEST(IsNewerVersion, ComparesPieceByPieceMissingCountsAsZero) {
  struct Case {
    const char *latest, *current;
    bool newer;
  } cases[] = {
      {"4.1.0", "4.1.0", false},
      {"4.1.1", "4.1.0", true},
      {"4.2", "4.1.0", true},
      {"5", "4.1.0", true},
      {"4.1.0.1", "4.1.0", true},
      {"4.1", "4.1.0", false},
      {"4.10.0", "4.1.0", true},
      {"4.0.9", "4.1.0", false},
      {"0", "4.1.0", false},
      {"4.1.0", "4.1", false},
      {"", "", false},
  };
  // Missing pieces count as zero, so "4.1" equals "4.1.0". "4.10.0" wins because 10 > 1 as
  // numbers.
  for (const auto& c : cases)
    EXPECT_EQ(is_newer_version(c.latest, c.current), c.newer) << c.latest << " vs " << c.current;
}

TEST(UpdateInfo, JsonKeysInOrder) {
  EXPECT_EQ((UpdateInfo{true, "4.2.0", "https://x/"}).to_json(),
            R"({"has_update":true,"version":"4.2.0","url":"https://x/"})");
  EXPECT_EQ(UpdateInfo{}.to_json(), R"({"has_update":false,"version":"","url":""})");
}

TEST(CheckUpdate, TagsAgainstThisVersion) {
  twk::testing::NoProxies no_proxies;
  // Against 4.1.0, leading lowercase v's are dropped and then one V. So "vvV4.2.0" shows as
  // "4.2.0", but "Vv4.2.0" keeps "v4.2.0", which parses to {2,0} and is not newer. "4.1.0-beta.2"
  // gives {4,1,2}, which is newer; "4.1.0-rc" gives {4,1}, which is not.
  struct Case {
    std::string tag;
    bool has_update;
    std::string version;
  } cases[] = {
      {"v4.1.0", false, "4.1.0"},
      {"v4.1.1", true, "4.1.1"},
      {"4.2", true, "4.2"},
      {"5", true, "5"},
      {"4.1.0.1", true, "4.1.0.1"},
      {"v4.1", false, "4.1"},
      {"4.10.0", true, "4.10.0"},
      {"4.2.0-beta", true, "4.2.0-beta"},
      {"v4.1.0-beta.2", true, "4.1.0-beta.2"},
      {"4.1.0-rc", false, "4.1.0-rc"},
      {"release-4.2.0", false, "release-4.2.0"},
      {" 4.2.0", false, " 4.2.0"},
      {"+5.0.0", true, "+5.0.0"},
      {"4.1.99999999999", false, "4.1.99999999999"},
      {"vvV4.2.0", true, "4.2.0"},
      {"V4.2.0", true, "4.2.0"},
      {"Vv4.2.0", false, "v4.2.0"},
      {"4.2.0", true, "4.2.0"},  // no "v" at all
  };
  std::map<std::string, Reply> routes;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    routes["/r" + std::to_string(i)] = json_reply(release(cases[i].tag));
  LoopbackServer server(routes);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto info = check(server.url("/r" + std::to_string(i)));
    ASSERT_TRUE(info) << c.tag << ": " << info.error();
    EXPECT_EQ(*info,
              (UpdateInfo{c.has_update, c.version, "https://code.example/releases/" + c.tag}))
        << "tag " << c.tag;
  }
}

TEST(CheckUpdate, DocumentsWithoutTheFields) {
  twk::testing::NoProxies no_proxies;
  LoopbackServer server({
      {"/object", json_reply("{}")},
      {"/array", json_reply("[]")},
      {"/null", json_reply("null")},
      {"/number", json_reply(R"({"tag_name":420,"html_url":null})")},
      {"/no-url", json_reply(R"({"tag_name":"v9"})")},
  });
  // A missing or non-string tag yields version "0" and no update. A null or absent html_url yields
  // an empty url.
  const std::string none = R"({"has_update":false,"version":"0","url":""})";
  for (const char* path : {"/object", "/array", "/null", "/number"}) {
    auto info = check(server.url(path));
    ASSERT_TRUE(info) << path << ": " << info.error();
    EXPECT_EQ(info->to_json(), none) << path;
  }
  auto info = check(server.url("/no-url"));
  ASSERT_TRUE(info) << info.error();
  // The tag alone is enough: "v9" loses its v, and 9 beats 4.
  EXPECT_EQ(info->to_json(), R"({"has_update":true,"version":"9","url":""})");
}

TEST(CheckUpdate, FailureMessages) {
  twk::testing::NoProxies no_proxies;
  // The cut body promises 100 bytes but sends five and then closes.
  LoopbackServer server({
      {"/missing",
       {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
        "Not Found"}},
      {"/odd", {"HTTP/1.1 599 Whatever\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}},
      {"/html", ok_reply("<!doctype html><html><body>rate limited</body></html>")},
      {"/empty", ok_reply("")},
      {"/cut", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"tag"}},
  });
  auto missing = check(server.url("/missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "请求失败: HTTP 404 Not Found");
  auto odd = check(server.url("/odd"));
  ASSERT_FALSE(odd);
  // For an unlisted code, the expected text does not use the server's own phrase "Whatever".
  EXPECT_EQ(odd.error(), "请求失败: HTTP 599 <unknown status code>");
  for (const char* path : {"/html", "/empty", "/cut"}) {
    auto r = check(server.url(path));
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().starts_with("解析响应失败: ")) << path << ": " << r.error();
  }
  // A refused connection and a non-URL both get the network-error prefix, not the request-failure
  // one.
  auto refused =
      check("http://127.0.0.1:" + std::to_string(LoopbackServer::closed_port()) + "/latest");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("网络请求错误: ")) << refused.error();
  auto malformed = check("not a url");
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().starts_with("网络请求错误: ")) << malformed.error();
}

TEST(CheckUpdate, RequestIsAGetWithTheTwoHeadersInOrder) {
  twk::testing::NoProxies no_proxies;
  LoopbackServer server({{"/repos/Quennell/tarnwick/releases/latest", json_reply("{}")}});
  ASSERT_TRUE(check(server.url("/repos/Quennell/tarnwick/releases/latest")));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& head = requests[0];
  EXPECT_TRUE(head.starts_with("GET /repos/Quennell/tarnwick/releases/latest HTTP/1.1\r\n"))
      << head;
  // CRLF on both sides matches only whole header lines. Comparing the offsets checks that
  // User-Agent comes before Accept.
  const auto ua = head.find("\r\nUser-Agent: tarnwick/4.1.0\r\n");
  const auto accept = head.find("\r\nAccept: application/vnd.github.v3+json\r\n");
  ASSERT_NE(ua, std::string::npos) << head;
  ASSERT_NE(accept, std::string::npos) << head;
  EXPECT_LT(ua, accept) << head;
  EXPECT_EQ(head.find("Accept: */*"), std::string::npos) << "one Accept header only\n" << head;
  EXPECT_EQ(kLatestReleaseUrl, "https://api.github.com/repos/Quennell/tarnwick/releases/latest");
}
