// Any bytes decode to valid UTF-8, and stripping the managed block is idempotent.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/hosts_file.hpp"
#include "services/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = twk::decode_hosts_bytes(bytes);
  if (!twk::is_valid_utf8(text)) std::abort();
  const std::string stripped = twk::strip_managed_block(text);
  if (twk::strip_managed_block(stripped) != stripped) std::abort();
  if (!stripped.empty() && !stripped.ends_with("\r\n")) std::abort();
  return 0;
}
