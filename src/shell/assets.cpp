/*
 * Serves the embedded web build. find binary-searches the sorted entry table, and decode inflates
 * one Brotli entry into a string of its recorded length. resolve_asset turns a request path into a
 * key, tries its fallbacks in order and returns the decoded bytes with a content type from
 * mime_type_for. Paths are percent-decoded and then made valid UTF-8 before lookup, so every key
 * compared is well-formed text. Nothing is cached: each resolved request decodes its entry afresh.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace twk::shell {

// The binary search depends on entries_ being sorted by the same byte-wise order std::string_view
// compares with; a table out of order makes lookups miss.
const AssetEntry* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  // lower_bound gives the first key not less than `key`, so the match itself must still be
  // checked.
  if (it == entries_.end() || std::string_view(it->key) != key) return nullptr;
  return &*it;
}

Result<std::string> AssetTable::decode(const AssetEntry& entry) {
  // The output is sized from the recorded length. A stream that yields any other count is reported
  // as damaged rather than returned short or grown.
  std::string out(entry.decoded_size, '\0');
  std::size_t out_size = out.size();
  // One-shot decoding needs a non-null output buffer even for an empty file.
  std::uint8_t empty = 0;
  auto* dst = out.empty() ? &empty : reinterpret_cast<std::uint8_t*>(out.data());
  // BrotliDecoderDecompress writes the number of bytes it produced back into out_size.
  if (BrotliDecoderDecompress(entry.size, entry.data, &out_size, dst) != BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != entry.decoded_size)
    return fail(std::string("the embedded asset ") + entry.key + " is damaged");
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each "%" followed by two hex digits becomes one byte, so "a%20b" becomes "a b". Any other '%' is
// copied as it stands, and no other character is altered.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    int hi, lo;
    if (in[i] == '%' && i + 2 < in.size() &&
        (hi = hex_value(in[i + 1])) >= 0 && (lo = hex_value(in[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string repair_utf8(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t i = 0, n = in.size();
  while (i < n) {
    unsigned char c = s[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    }
    // A sequence cut off by the end of the input, or a follower byte not of the form 10xxxxxx, is
    // invalid.
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, UTF-16 surrogates and code points above
    // U+10FFFF. For example, E0 80 80 decodes to 0, which is below 0x800, so it is rejected.
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
               (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      ok = false;
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      // Only the lead byte is replaced and the bytes after it are examined again, so "\xE2\x28"
      // becomes U+FFFD followed by "(".
      ++i;
    }
  }
  return out;
}

}  // namespace

std::optional<Asset> resolve_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view raw = request_path;
  // Only one trailing slash is dropped: "/docs/" becomes "/docs", which the "/index.html"
  // candidate then turns into "/docs/index.html".
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = repair_utf8(percent_decode(raw));
  // Both "" and "/" select "index.html". Otherwise one leading slash is removed so that the key
  // below carries exactly one.
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);
  const std::string key = "/" + path;

  const AssetEntry* entry = nullptr;
  // For "/docs" the candidates are tried in order: "/docs", "/docs.html", "/docs/index.html", and
  // then "/index.html", so any unknown path falls back to the page shell.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if ((entry = table.find(candidate))) break;
  }
  if (!entry) return std::nullopt;
  auto bytes = AssetTable::decode(*entry);
  // A damaged entry yields nothing; the later candidates are not tried.
  if (!bytes) return std::nullopt;
  // The type comes from the key that matched, so "/docs" answered by "/docs.html" is served as
  // text/html.
  return Asset{entry->key, std::move(bytes).value(), std::string(mime_type_for(entry->key))};
}

std::string_view mime_type_for(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {".html", "text/html"},          {".htm", "text/html"},
      {".js", "text/javascript"},      {".mjs", "text/javascript"},
      {".css", "text/css"},            {".json", "application/json"},
      {".map", "application/json"},    {".webmanifest", "application/manifest+json"},
      {".png", "image/png"},           {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},         {".gif", "image/gif"},
      {".svg", "image/svg+xml"},       {".ico", "image/x-icon"},
      {".webp", "image/webp"},         {".ttf", "font/ttf"},
      {".otf", "font/otf"},            {".woff", "font/woff"},
      {".woff2", "font/woff2"},        {".txt", "text/plain"},
      {".wasm", "application/wasm"},   {".xml", "application/xml"},
  }};
  // Only the last path segment is examined, so a dot in a directory name does not count: "/a.b/c"
  // has no extension.
  const auto slash = name.rfind('/');
  const auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(base.substr(dot));
  // ASCII-only lower-casing lets ".PNG" match ".png". The suffix starts at the last dot, so
  // "app.min.js" gives ".js".
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

}  // namespace twk::shell
