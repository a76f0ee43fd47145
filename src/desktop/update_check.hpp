#pragma once
// Whether a newer release than this one has been published.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "services/result.hpp"

namespace twk::desktop {

// The latest-release document of the project on the code host's API.
inline constexpr std::string_view kLatestReleaseUrl =
    "https://api.github.com/repos/Quennell/tarnwick/releases/latest";

struct UpdateInfo {
  bool has_update = false;
  std::string version;  // the release's tag without its leading "v"s and then "V"s; "0" if none
  std::string url;      // the release's page; empty if none

  // {"has_update":...,"version":"...","url":"..."}, compact, keys in this order.
  std::string to_json() const;
  bool operator==(const UpdateInfo&) const = default;
};

// The dot-separated pieces of `text` that read as unsigned 32-bit numbers ("+" allowed), in order;
// the others are dropped.
std::vector<std::uint32_t> parse_version(std::string_view text);
// Compares piece by piece, a missing piece counting as 0.
bool is_newer_version(std::string_view latest, std::string_view current);

// Asks `url` for the latest release and compares its tag with this version. Messages:
// "网络请求错误: ...", "请求失败: HTTP <code> <reason>", "解析响应失败: ...".
asio::awaitable<Result<UpdateInfo>> check_update(std::string url = std::string(kLatestReleaseUrl));

}  // namespace twk::desktop
