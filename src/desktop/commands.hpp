#pragma once
// The IPC commands of the page: the name table, argument decoding, and where each runs.
#include "shell/shell.hpp"

namespace twk::desktop {

// Handles one call from the page whose name is one of the commands (matched exactly): main-thread
// commands are answered before it returns, the others run on the application's worker runtime and
// answer from there. Returns false for any other name (the shell then answers "Command NAME not
// found"). Main thread.
bool dispatch_command(shell::App& app, shell::Invoke call);

// Registers what dispatch_command keeps between calls (the queues that run the calls for one log
// in the order they came); called once before the application runs.
void manage_command_queues(shell::App& app);

}  // namespace twk::desktop
