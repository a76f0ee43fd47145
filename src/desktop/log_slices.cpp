/*
 * Turns one LogSlice into the JSON text sent to the page. The slice text is compressed as raw
 * DEFLATE in a single pass, then base64-encoded and spliced into a hand-built object. The object
 * also carries the slice's range, validity flag, file name and, when set, the "changed" flag.
 */
#include "desktop/log_slices.hpp"

#include <zlib.h>

#include <cstdint>
#include <string_view>

namespace twk::desktop {
namespace {

// `bytes` as raw DEFLATE, at the fastest level: the slice goes out at once, and most of what a
// log repeats is found anyway.
std::string deflate_raw(std::string_view bytes) {
  z_stream z{};
  // Window bits of -15 select raw DEFLATE with no zlib header or checksum, level 1 is the fastest
  // setting, and memLevel 8 is zlib's default; if set-up fails the slice's data is sent as an
  // empty string.
  if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound is an upper limit on the output for this input size, so a single deflate call
  // with Z_FINISH can finish the stream without growing the buffer.
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // Anything short of Z_STREAM_END yields an empty string, so the page gets empty data rather than
  // a truncated stream.
  return done == Z_STREAM_END ? out : std::string();
}

void append_base64(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  out.reserve(out.size() + (n + 2) / 3 * 4 + 2);
  // Each 3-byte group becomes four 6-bit digits, most significant first.
  for (; n >= 3; n -= 3, in += 3) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    const char quad[] = {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63],
                         kDigits[v & 63]};
    out.append(quad, 4);
  }
  // One or two leftover bytes are zero-padded and completed with '=': for "Ma", v is 0x4D6100 and
  // the digits are 19, 22, 4, giving "TWE=".
  if (n > 0) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (n == 2 ? std::uint32_t{in[1]} << 8 : 0);
    const char quad[] = {kDigits[v >> 18], kDigits[(v >> 12) & 63],
                         n == 2 ? kDigits[(v >> 6) & 63] : '=', '='};
    out.append(quad, 4);
  }
}

}  // namespace

std::string log_slice_json(const LogSlice& slice) {
  std::string out = "{\"start\":" + std::to_string(slice.start) +
                    ",\"end\":" + std::to_string(slice.end) +
                    (slice.valid ? ",\"valid\":true" : ",\"valid\":false") + ",\"data\":\"";
  append_base64(out, deflate_raw(slice.text));
  // The file's name is digits and colons only.
  out += "\",\"file\":\"" + slice.file + "\"";
  // "changed" is written only when true and is otherwise absent, never false.
  if (slice.changed) out += ",\"changed\":true";
  out += "}";
  return out;
}

}  // namespace twk::desktop
