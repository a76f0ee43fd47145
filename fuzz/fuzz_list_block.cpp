// A hosts file and a downloaded list body give a new hosts text with exactly one managed block:
// reading that text back strips the block and returns the user's lines as they were.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "services/hosts_file.hpp"
#include "services/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte tells how much of the rest is the hosts file (in units of 8 bytes); the
  // remainder is the list body.
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = std::min<std::size_t>(rest.size(), std::size_t{data[0]} * 8);
  const std::string_view hosts = rest.substr(0, split), body = rest.substr(split);

  const std::string base = twk::hosts_text_without_block(hosts);
  std::string updated = base;
  twk::append_block(updated, twk::utf8_lossy(body));
  if (!twk::is_valid_utf8(updated)) std::abort();
  if (!updated.ends_with("# tarnwick end\r\n")) std::abort();

  // Read back as the next refresh would: the file's first bytes may now pass for a mark.
  std::string_view expected = base;
  if (expected.starts_with("\xEF\xBB\xBF")) expected.remove_prefix(3);
  if (twk::hosts_text_without_block(updated) != expected) std::abort();
  return 0;
}
