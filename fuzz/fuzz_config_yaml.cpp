// Any text either decodes or is refused; what decodes writes back to text that decodes the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = twk::AppConfig::from_yaml(text);
  if (!decoded) return 0;
  auto written = decoded->to_yaml();
  if (!written) std::abort();
  auto again = twk::AppConfig::from_yaml(*written);
  if (!again || !(*again == *decoded)) std::abort();
  return 0;
}
