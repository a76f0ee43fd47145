#pragma once
// The two built-in hosts lists.
#include <string_view>

#include "build_config.hpp"

namespace twk {

// The project's own list, served by `tarnwick -m server` at the distributor's host.
inline constexpr std::string_view kPrimaryListUrl = build::kPrimaryListUrl;
// The public list known as "Github520".
inline constexpr std::string_view kGithub520ListUrl = "https://raw.hellogithub.com/hosts";

}  // namespace twk
