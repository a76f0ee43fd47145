// The entry of the desktop module (libtarnwick-desktop.so), which the executable opens when it
// starts without --mode.
#include <cstdio>
#include <unistd.h>

#include "desktop/run.hpp"

extern "C" __attribute__((visibility("default"))) int twk_desktop_main(void) {
  const int code = twk::desktop::run();
  // Worker threads may still be inside a download or a lookup: end the process here rather than
  // wait for them in static destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}
