/*
 * Exposes the embedded page bytes as a string view, without copying them.
 */
#include "services/landing_page.hpp"

#include <cstddef>

namespace twk::embedded {
extern const unsigned char landing_page[];
extern const std::size_t landing_page_size;
}  // namespace twk::embedded

namespace twk {

std::string_view builtin_landing_page() {
  // The length comes from the size constant, so the bytes need no terminating zero.
  return {reinterpret_cast<const char*>(embedded::landing_page), embedded::landing_page_size};
}

}  // namespace twk
