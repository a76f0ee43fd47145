#pragma once
// Window events of the desktop face: a close request hides the window to the tray when the
// configuration asks for it (minimises it where the desktop has no tray); every resize reports
// the fullscreen state three times.
#include <chrono>
#include <memory>

#include "shell/shell.hpp"

namespace twk::desktop {

// Delay of the hide after a close request turned into closing to the tray.
inline constexpr std::chrono::milliseconds kHideDelay{600};
// Waits between the fullscreen checks after a resize.
inline constexpr std::chrono::milliseconds kFullscreenChecks[] = {std::chrono::milliseconds(0),
                                                                  std::chrono::milliseconds(80),
                                                                  std::chrono::milliseconds(250)};

// The window-event handler (main thread).
void handle_window_event(shell::App& app, const std::shared_ptr<shell::Window>& window,
                         shell::WindowEvent& event);

// Task: asks the window whether it is fullscreen after each wait of kFullscreenChecks and emits
// "window-fullscreen-changed" with the answer (nothing for a failed query).
void emit_fullscreen_changes(shell::App& app, std::shared_ptr<shell::Window> window);

// Task: hides the window after kHideDelay; a failure is ignored. Should the tray icon no longer be
// shown by then, the shell minimises the window instead of hiding it.
void hide_window_later(shell::App& app, std::shared_ptr<shell::Window> window);

}  // namespace twk::desktop
