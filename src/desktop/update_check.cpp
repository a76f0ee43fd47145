/*
 * Asks an HTTP endpoint for the latest release and tells whether it is newer than the running
 * kVersion. The response body is parsed as JSON, "tag_name" is taken with its leading 'v'/'V' run
 * stripped, and "html_url" is taken as the link. Versions are compared component by component as
 * unsigned numbers.
 */
#include "desktop/update_check.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <utility>

#include "services/http_get.hpp"
#include "services/landing_page.hpp"

namespace twk::desktop {
namespace {

// The three message prefixes handed to http_get; the third, read_failed, also prefixes the JSON
// parse error in check_update.
constexpr HttpGetMessages kMessages{"网络请求错误: ", "请求失败: ", "解析响应失败: "};

// The fallback is returned when doc is not an object, or when the member is missing or not a
// string.
std::string text_member(const nlohmann::json& doc, const char* key, std::string fallback) {
  if (doc.is_object()) {
    const auto it = doc.find(key);
    if (it != doc.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// Strips a run of 'v' and then a run of 'V': "vv1.2" gives "1.2" and "v" gives "", but "Vv3" gives
// "v3".
std::string strip_tag(std::string tag) {
  std::size_t i = tag.find_first_not_of('v');
  if (i == std::string::npos) i = tag.size();
  const std::size_t j = tag.find_first_not_of('V', i);
  return tag.substr(j == std::string::npos ? tag.size() : j);
}

}  // namespace

std::string UpdateInfo::to_json() const {
  nlohmann::ordered_json j;
  j["has_update"] = has_update;
  j["version"] = version;
  j["url"] = url;
  // Compact output. Invalid UTF-8 in a field becomes U+FFFD instead of making dump throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Pieces that are not all digits, or that overflow 32 bits, are dropped rather than counted as 0,
// so later pieces move up a place. "1.x.3" gives {1,3}, and "1.2.3-beta" gives {1,2}.
std::vector<std::uint32_t> parse_version(std::string_view text) {
  std::vector<std::uint32_t> out;
  for (;;) {
    const std::size_t dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    if (piece.starts_with('+')) piece.remove_prefix(1);
    std::uint32_t n = 0;
    // Digits only: from_chars itself takes no sign here and stops at anything else.
    if (!piece.empty() && piece.front() >= '0' && piece.front() <= '9') {
      const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
      if (ec == std::errc() && end == piece.data() + piece.size()) out.push_back(n);
    }
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

// Missing components count as 0, so "1.2" against "1.2.0" is false, and "1.10" against "1.9" is
// true.
bool is_newer_version(std::string_view latest, std::string_view current) {
  const auto a = parse_version(latest), b = parse_version(current);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint32_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

asio::awaitable<Result<UpdateInfo>> check_update(std::string url) {
  std::vector<std::string> headers;
  headers.push_back("User-Agent: tarnwick/" + std::string(kVersion));
  headers.push_back("Accept: application/vnd.github.v3+json");
  auto body = co_await http_get(std::move(url), std::move(headers), kMessages);
  if (!body) co_return fail(body.error());
  nlohmann::json doc;
  std::string unreadable;
  try {
    doc = nlohmann::json::parse(*body);
  } catch (const nlohmann::json::exception& e) {
    unreadable = e.what();
  }
  // The parse error text was saved inside the handler and is returned after the try block as
  // read_failed plus that text.
  if (!unreadable.empty()) co_return fail(std::string(kMessages.read_failed) + unreadable);
  UpdateInfo info;
  // A missing tag gives "0", which parses to {0}; no component can then exceed the current one, so
  // has_update comes out false.
  info.version = strip_tag(text_member(doc, "tag_name", "0"));
  info.has_update = is_newer_version(info.version, kVersion);
  // With no "html_url" string the url is left empty.
  info.url = text_member(doc, "html_url", "");
  co_return info;
}

}  // namespace twk::desktop
