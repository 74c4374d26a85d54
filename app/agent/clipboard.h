#pragma once

// The agent's clipboard tools over this app's clipboard: reads and writes
// run on the GTK main thread (io_cmds, under its clipboard slot), awaited
// from the agent's worker.
//
//   agent::App tools;
//   agent::use_app_clipboard(tools, app.main_thread());
//
// Thread-safety: the seams are called from runtime tasks, never from the
// main thread itself.

#include <memory>

#include "app/agent/agent.h"
#include "app/shell/main_thread.h"

namespace quillory::agent {

// Fills the clipboard seams of `app`: "clipboard read failed: the app is
// closing" (or write) once the main loop has ended.
void use_app_clipboard(App& app, std::shared_ptr<quillory::shell::MainThread> main);

}  // namespace quillory::agent
