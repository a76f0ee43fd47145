#pragma once
// The built-in landing page, a template with "{{TWK_VERSION}}" and "{{TWK_UPDATE_TIME}}".
#include <string_view>

namespace twk {

inline constexpr std::string_view kVersion = "4.1.0";

std::string_view builtin_landing_page();

}  // namespace twk
