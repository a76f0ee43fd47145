// Images of the shell over gdk-pixbuf: PNG decoding and the built-in window icon. Needs no display.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "shell/app_icon.hpp"
#include "shell/shell.hpp"

namespace twk {
namespace embedded {
// The PNG bytes of the built-in window icon and their byte count, which default_window_icon
// decodes.
extern const unsigned char window_icon_png[];
extern const std::size_t window_icon_png_size;
}  // namespace embedded

namespace shell {

namespace {

// Takes ownership of `error` and frees it. The message is copied into the returned string first.
// The fallback is used when there is no error or it carries no message.
std::string gerror_text(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

// Deleter for GObjectPtr: dropping the pointer releases one reference instead of deleting the
// object.
struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, Unref>;

// The length is given explicitly so the view holds exactly the eight signature bytes.
constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Reads a big-endian 32-bit value, as PNG stores chunk lengths and CRCs; bytes 00 00 01 02 give
// 258.
std::uint32_t read_be32(const unsigned char* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

std::uint32_t crc32_of(const unsigned char* data, std::size_t size) {
  // The 256-entry lookup table is built once, on the first call; the function-local static makes
  // that first build thread-safe.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  // The register starts as all ones and is inverted at the end, as the PNG chunk CRC requires.
  std::uint32_t c = 0xffffffffu;
  for (std::size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

// The decoder accepts a stream that ends early and gives the rows it got, so the chunk structure
// is checked first: the signature, IHDR first, every chunk complete with a matching CRC, IEND last.
Status check_png_structure(std::string_view png) {
  if (!png.starts_with(kPngSignature)) return fail("the image is not a PNG");
  const auto* bytes = reinterpret_cast<const unsigned char*>(png.data());
  std::size_t at = kPngSignature.size();
  bool first = true;
  while (true) {
    // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so it needs at
    // least 12 bytes. `at` never passes the end, so the subtraction cannot wrap.
    if (png.size() - at < 12) return fail("the PNG image is truncated");
    const std::uint32_t length = read_be32(bytes + at);
    // PNG lengths stop below 2^31. The room check subtracts instead of adding, so `at + 12 +
    // length` cannot overflow. For example, a 13-byte IHDR at offset 8 needs 25 bytes and puts the
    // next chunk at 33.
    if (length > 0x7fffffffu || png.size() - at - 12 < length)
      return fail("the PNG image is truncated");
    const std::string_view type = png.substr(at + 4, 4);
    if (first && type != "IHDR") return fail("the PNG image does not start with its header");
    // The CRC covers the type and the data but not the length, and it is stored right after the
    // data.
    if (crc32_of(bytes + at + 4, length + 4) != read_be32(bytes + at + 8 + length))
      return fail("the PNG image is damaged: bad checksum in chunk " + std::string(type));
    at += 12 + length;
    first = false;
    // Any bytes after IEND are not examined.
    if (type == "IEND") return {};
  }
}

}  // namespace

Result<Image> decode_png(std::string_view png) {
  if (Status st = check_png_structure(png); !st) return fail(st.error());
  GObjectPtr<GdkPixbufLoader> loader;
  GError* error = nullptr;
  // The loader is bound to the PNG format, so data in another image format is refused rather than
  // decoded.
  loader.reset(gdk_pixbuf_loader_new_with_type("png", &error));
  if (!loader) return fail(gerror_text(error, "no PNG decoder"));
  const bool written =
      gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()),
                              png.size(), &error);
  // Closing is required even after a failed write; its error then says nothing new.
  GError* close_error = nullptr;
  // After a good write, a close failure lands in `error` and is reported. After a failed write,
  // close's error is dropped so that `error` keeps the write's message.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &error : &close_error);
  if (close_error) g_error_free(close_error);
  if (!written || !closed) return fail(gerror_text(error, "the image is not a PNG"));

  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  // Only 8-bit RGB output is accepted. Any other layout gets the same error as a bad file.
  if (!decoded || gdk_pixbuf_get_colorspace(decoded) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(decoded) != 8)
    return fail(std::string("the image is not a PNG"));
  // Images without alpha get an opaque one.
  GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  if (!rgba) return fail(std::string("out of memory decoding the image"));

  Image image;
  image.width = gdk_pixbuf_get_width(rgba.get());
  image.height = gdk_pixbuf_get_height(rgba.get());
  // Rows in the pixbuf may be longer than width * 4, so they are copied one at a time into the
  // packed buffer. A 3-pixel-wide image yields 12 bytes per row.
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
  const std::size_t row = static_cast<std::size_t>(image.width) * 4;
  image.rgba.resize(row * image.height);
  for (int y = 0; y < image.height; ++y)
    std::memcpy(image.rgba.data() + y * row, pixels + static_cast<std::size_t>(y) * stride, row);
  return image;
}

const Image& default_window_icon() {
  // The icon is decoded once, on first use. If decoding fails, every later call gets the same
  // empty 0x0 image.
  static const Image icon = [] {
    auto decoded = decode_png({reinterpret_cast<const char*>(embedded::window_icon_png),
                               embedded::window_icon_png_size});
    return decoded ? std::move(decoded).value() : Image{};
  }();
  return icon;
}

}  // namespace shell
}  // namespace twk
