#pragma once
// The desktop face's entry point.

namespace twk::desktop {

// Builds and runs the desktop application; returns the process's exit code (0 after quit or when
// the last window closed, 101 after a fatal start-up error).
int run();

}  // namespace twk::desktop
