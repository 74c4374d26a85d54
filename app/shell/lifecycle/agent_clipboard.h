#pragma once

// The agent's clipboard tools over this app's clipboard.
//
//   agent::App tools;
//   lifecycle::use_app_clipboard(tools, app.main_thread(), clipboard);
//
// Reads and writes run on the GTK main thread (under the lock of
// `clipboard`, which outlives the tools' tasks; a copy in a window of this
// app is read from GTK) and are awaited from the agent's worker; once the
// main loop has ended they answer "clipboard read failed: the app is
// closing" (or "clipboard write failed: …"). Thread: the seams are
// awaited from a runtime task, never from the main thread itself.

#include <memory>

#include "app/agent/tools/agent.h"
#include "app/shell/gtk/main_thread.h"

namespace quillory::clipboard::os {
struct Clipboard;
}

namespace quillory::lifecycle {

void use_app_clipboard(agent::App& tools, std::shared_ptr<shell::MainThread> main,
                       clipboard::os::Clipboard& clipboard);

}  // namespace quillory::lifecycle
