#pragma once
// The desktop face's shared state and its orderly way out.
#include "shell/shell.hpp"

namespace twk::desktop {

// The tray icon that quit_app removes.
inline constexpr const char* kMainTrayId = "main-tray";

// Registers an empty ClientStateLock and an empty ServerStateLock on the application; called once
// before the application runs.
void manage_role_states(shell::App& app);

// Stops the client loop, then the server task (a poisoned state is skipped and left as it is),
// removes the tray icon "main-tray" and asks the application to exit with code 0. Waits for
// nothing. Main thread.
void quit_app(shell::App& app);

}  // namespace twk::desktop
