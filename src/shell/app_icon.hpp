#pragma once
// The application's default window icon: the round green badge, 256 x 256 RGBA, compiled in
// (images.cpp). The shell sets it on every window it creates.
#include "shell/shell.hpp"

namespace twk::shell {

// Decoded once, on first use; thread-safe. Empty (0 x 0) only if the built-in image is damaged.
const Image& default_window_icon();

}  // namespace twk::shell
