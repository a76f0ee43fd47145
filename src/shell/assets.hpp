#pragma once
// The embedded web assets: every file of the web build, Brotli-compressed at build time into a
// table sorted by key ("/index.html", "/assets/app.js", ...), decoded on every request.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "services/result.hpp"

namespace twk::shell {

struct AssetEntry {
  const char* key;                 // path from the web root with a leading "/"
  const unsigned char* data;       // one complete Brotli stream
  std::size_t size;                // its length
  std::size_t decoded_size;        // the file's length
};

class AssetTable {
 public:
  AssetTable() = default;
  // `entries` must be sorted by key (the generator writes them so).
  explicit AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {}

  const AssetEntry* find(std::string_view key) const;
  std::span<const AssetEntry> entries() const { return entries_; }
  // The decoded bytes of one entry.
  static Result<std::string> decode(const AssetEntry& entry);

 private:
  std::span<const AssetEntry> entries_;
};

// The table compiled into this build.
const AssetTable& embedded_assets();

struct Asset {
  std::string key;        // the key that answered
  std::string bytes;      // decoded
  std::string mime_type;  // from the key's file name
};

// Serves one request path of the web view: one trailing "/" dropped, percent-decoded, the empty
// path meaning "index.html"; then the key itself, the key + ".html", the key + "/index.html",
// and finally "/index.html". Nothing when even the page shell is missing or cannot be decoded.
std::optional<Asset> resolve_asset(const AssetTable& table, std::string_view request_path);

// Content type from a file name's extension; "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view name);

}  // namespace twk::shell
