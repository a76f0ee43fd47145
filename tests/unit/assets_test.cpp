// The embedded asset table and the lookup that serves the web view: fallbacks, decoding, types.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/assets.hpp"

// The fixture table every test here reads from.
const twk::shell::AssetTable& fixture_assets();  // generated from tests/unit/assets_fixture

namespace twk::shell {
namespace {

// A missing key yields a marker string that cannot match real content, so the comparison fails
// with a readable message.
std::string decoded(std::string_view key) {
  const AssetEntry* e = fixture_assets().find(key);
  if (!e) return "<missing " + std::string(key) + ">";
  return AssetTable::decode(*e).value();
}

TEST(Assets, RequestPathsResolveWithTheFallbacks) {
  struct Case {
    std::string path, key;
  };
  const std::vector<Case> cases = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/app.js", "/app.js"},
      {"/200", "/200.html"},             // the name with ".html"
      {"/docs", "/docs/index.html"},      // the folder's page
      {"/docs/", "/docs/index.html"},     // one trailing slash dropped
      {"/no/such/route", "/index.html"},  // any other route: the page shell
      {"/no/such/route/", "/index.html"},
      {"/my%20file.txt", "/my file.txt"},  // percent-decoded
      {"/%FF%FE", "/index.html"},         // invalid UTF-8 is replaced, then not found
      {"/app.js%", "/index.html"},        // a broken escape stays as it is
  };
  for (const Case& c : cases) {
    auto asset = resolve_asset(fixture_assets(), c.path);
    ASSERT_TRUE(asset) << c.path;
    EXPECT_EQ(asset->key, c.key) << c.path;
    // Comparing against the decoded bytes of the expected key checks that the served content, not
    // just its name, comes from the right entry.
    EXPECT_EQ(asset->bytes, decoded(c.key)) << c.path;
  }
}

TEST(Assets, IdenticalFilesShareOneStreamAndDecodeExactly) {
  const AssetEntry* index = fixture_assets().find("/index.html");
  const AssetEntry* not_found = fixture_assets().find("/404.html");
  ASSERT_TRUE(index && not_found);
  // The two files have the same content, so both entries point at one stored stream.
  EXPECT_EQ(index->data, not_found->data);
  EXPECT_EQ(decoded("/index.html"), "<!doctype html><title>shell</title><div id=\"app\"></div>\n");
  // The explicit length of 11 keeps the bytes after the embedded NULs. Built from a plain char
  // pointer, the string would stop at the first \x00.
  EXPECT_EQ(decoded("/logo.png"), std::string("\x89PNG\r\n\x1a\n\x00\x00\xff", 11));
  EXPECT_EQ(decoded("/empty.txt"), "");
  EXPECT_EQ(resolve_asset(fixture_assets(), "/empty.txt")->bytes, "");
}

TEST(Assets, ContentTypeFollowsTheName) {
  EXPECT_EQ(resolve_asset(fixture_assets(), "/")->mime_type, "text/html");
  EXPECT_EQ(resolve_asset(fixture_assets(), "/app.js")->mime_type, "text/javascript");
  EXPECT_EQ(resolve_asset(fixture_assets(), "/style.css")->mime_type, "text/css");
  EXPECT_EQ(resolve_asset(fixture_assets(), "/logo.png")->mime_type, "image/png");
  // The extension is matched without regard to case, and a dot in a folder name does not count as
  // an extension, as "/fonts.d/README" shows.
  EXPECT_EQ(mime_type_for("/assets/font.TTF"), "font/ttf");
  EXPECT_EQ(mime_type_for("/fonts.d/README"), "application/octet-stream");
}

TEST(Assets, WithoutThePageShellAMissingAssetIsNotServed) {
  // A copy of the fixture table without the page shell.
  std::vector<AssetEntry> entries;
  for (const AssetEntry& e : fixture_assets().entries())
    if (std::string_view(e.key) != "/index.html") entries.push_back(e);
  const AssetTable table(entries);
  // With no "/index.html", an unknown route and "/" both fail. The ".html" fallback for "/200"
  // still resolves.
  EXPECT_FALSE(resolve_asset(table, "/missing"));
  EXPECT_FALSE(resolve_asset(table, "/"));
  EXPECT_EQ(resolve_asset(table, "/200")->key, "/200.html");
}

TEST(Assets, ADamagedStreamIsNotServed) {
  static const unsigned char garbage[] = {0x1b, 0xff, 0xff, 0xff, 0x00};
  const AssetEntry entries[] = {{"/index.html", garbage, sizeof garbage, 10}};
  const AssetTable table(entries);
  EXPECT_FALSE(AssetTable::decode(entries[0]));
  // A stream that fails to decode makes resolve_asset fail as well, rather than serve anything for
  // the key.
  EXPECT_FALSE(resolve_asset(table, "/"));
}

}  // namespace
}  // namespace twk::shell
