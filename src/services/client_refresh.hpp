#pragma once
// One client refresh: strip the managed block, download the list, append the new block, write,
// flush DNS.
#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <cstddef>
#include <string>
#include <string_view>

#include "services/result.hpp"
#include "services/runtime.hpp"

namespace twk {

// Bounds of a download.
inline constexpr long kConnectTimeoutSeconds = 30;
inline constexpr long kLowSpeedLimitBytes = 1;         // bytes per second ...
inline constexpr long kLowSpeedTimeSeconds = 60;       // ... sustained for this long aborts
inline constexpr std::size_t kMaxListBytes = 16 << 20;  // largest accepted list body
// Longest one download may take from start to the last byte, however steadily data trickles in.
inline constexpr std::chrono::seconds kDownloadDeadline{180};

std::string hosts_source_url(std::string_view select_origin, std::string_view custom_url,
                             std::string_view method);

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view http_reason_phrase(long status);

// `base` (hosts text without its block, lines ended CR LF) with a new block made of the body's
// lines that are neither empty nor comments.
std::string build_hosts_with_block(std::string_view base, std::string_view body);

// Plain GET with a fresh client: redirects followed, proxies from the environment, no headers of
// our own. Gives the body as received, or the complete message of the failing step
// ("获取最新的hosts失败: ...", "获取最新的hosts失败: HTTP 404 Not Found", "读取最新的hosts失败: ...").
// Cancellable: cancelling the awaiting operation aborts the transfer at once.
// A download still running after `deadline` ends with "获取最新的hosts失败: " and the time limit.
asio::awaitable<Result<std::string>> download_list(
    std::string url, std::chrono::steady_clock::duration deadline = kDownloadDeadline);

asio::awaitable<Status> fetch_and_update_hosts(std::string url);

// The same refresh inside a loop that `stop` ends. Only the download can be cut short: a stop that
// has come by the time the list is to be downloaded, or while it is, ends the refresh there with
// nothing written (nullopt). Reading the hosts file before, and writing and flushing after, always
// run to their end, and the refresh then gives its result whatever the stop did meanwhile.
asio::awaitable<std::optional<Status>> fetch_and_update_hosts(std::string url, StopReceiver& stop);

}  // namespace twk
