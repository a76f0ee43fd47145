// PNG decoding and the built-in images of the desktop face.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "shell/app_icon.hpp"
#include "shell/shell.hpp"

namespace twk::embedded {
extern const unsigned char tray_icon_png[];
extern const std::size_t tray_icon_png_size;
}  // namespace twk::embedded

namespace {

using twk::shell::decode_png;
using twk::shell::Image;

// Views the linked bytes with their stored length, so nothing depends on a terminator.
std::string_view tray_png() {
  return {reinterpret_cast<const char*>(twk::embedded::tray_icon_png),
          twk::embedded::tray_icon_png_size};
}

// Red, green, blue, alpha of the pixel at (x, y).
std::array<int, 4> pixel(const Image& image, int x, int y) {
  // Pixels are stored row by row, four bytes each; in a 2-pixel-wide image, (1, 0) starts at byte
  // 4.
  const std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 4;
  return {image.rgba[at], image.rgba[at + 1], image.rgba[at + 2], image.rgba[at + 3]};
}

// A round badge: transparent corners, an opaque green rim, a white mark.
void expect_badge(const Image& image, int size) {
  ASSERT_EQ(image.width, size);
  ASSERT_EQ(image.height, size);
  // One RGBA quadruple per pixel: 44 × 44 × 4 = 7744 bytes for the tray icon.
  ASSERT_EQ(image.rgba.size(), static_cast<std::size_t>(size) * size * 4);
  EXPECT_EQ(pixel(image, 0, 0)[3], 0);
  EXPECT_EQ(pixel(image, size - 1, size - 1)[3], 0);
  // Sampled at the top centre, a tenth of the way down, which lies on the rim for both sizes.
  const auto rim = pixel(image, size / 2, size / 10);
  EXPECT_EQ(rim[3], 255);
  EXPECT_GT(rim[1], rim[0] + 60) << "the disc is green";
  bool white = false;
  // Scans the row a fifth of the size above the middle for any near-white, fully opaque pixel.
  for (int x = 0; x < size && !white; ++x) {
    const auto p = pixel(image, x, size / 2 - size / 5);
    white = p[0] > 240 && p[1] > 240 && p[2] > 240 && p[3] == 255;
  }
  EXPECT_TRUE(white) << "the mark is white";
}

TEST(Images, BuiltInTrayIconAndWindowIcon) {
  auto tray = decode_png(tray_png());
  ASSERT_TRUE(tray) << tray.error();
  expect_badge(*tray, 44);
  expect_badge(twk::shell::default_window_icon(), 256);
}

TEST(Images, ImageWithoutAlphaBecomesOpaque) {
  // 2 x 1 RGB: one red pixel, one blue.
  const std::string rgb(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00"
      "\x00\x01\x08\x02\x00\x00\x00\x7b\x40\xe8\xdd\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63"
      "\xf8\xcf\x00\x04\xff\x01\x07\x00\x01\xff\xe2\x23\x9e\x59\x00\x00\x00\x00\x49\x45\x4e\x44"
      "\xae\x42\x60\x82",
      70);
  auto image = decode_png(rgb);
  ASSERT_TRUE(image) << image.error();
  ASSERT_EQ(image->width, 2);
  ASSERT_EQ(image->height, 1);
  // With no alpha channel in the input, each decoded pixel gets alpha 255.
  EXPECT_EQ(pixel(*image, 0, 0), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(*image, 1, 0), (std::array<int, 4>{0, 0, 255, 255}));
}

TEST(Images, DamagedInputFailsWithTheDecodersText) {
  const std::string_view png = tray_png();
  std::string flipped(png);
  // Flipping one bit in the middle byte damages the data while keeping its length.
  flipped[flipped.size() / 2] ^= 0x20;
  // Empty input, non-PNG bytes, several truncations, and the damaged copy each must fail with a
  // non-empty message.
  for (std::string_view bad : {std::string_view(), std::string_view("GIF89a not a png at all"),
                               png.substr(0, png.size() / 2), png.substr(0, 8),
                               png.substr(0, png.size() - 12), std::string_view(flipped)}) {
    auto image = decode_png(bad);
    ASSERT_FALSE(image) << "decoded " << bad.size() << " bytes";
    EXPECT_FALSE(image.error().empty());
  }
}

}  // namespace
