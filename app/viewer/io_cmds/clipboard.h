#pragma once

// The text of the local desktop clipboard: the synchronous commands
// read_clipboard_text and write_clipboard_text, and the same functions for
// other areas (the agent's clipboard tools, the clipboard transfers).
//
//   io_cmds::install_clipboard_commands(dispatcher, clipboard);   // once, at start
//   auto text = io_cmds::read_clipboard_text(clipboard);          // the text, or the error's text
//
// Every access goes through `clipboard` (clipboard::os::Clipboard, the
// app's owners keep one): its lock serialises them, and a text written here
// is served by its owner thread after the command answered, until another
// application takes the clipboard. A read speaks X on a connection of its
// own and gives up after a second without progress, so a stalled owner
// never hangs the caller. A text that a window
// of this app owns (a copy in the web view) is answered by GTK from its own
// memory when the caller is the thread that runs GTK's main loop: that
// owner could not answer an X request while its own thread waits for it.
// Thread: any; the commands run on the GTK main thread.

#include <expected>
#include <string>

#include "app/shared/clipboard/os.h"
#include "app/shell/commands/dispatcher.h"

namespace quillory::io_cmds {

// The clipboard's text, or "the clipboard holds no text" (or the handle's
// error). On the thread of GTK's main loop, the text of an owner that is a
// widget of this process comes from GTK without X and without running the
// loop (the lock is not taken then: no X access); any other owner is read
// over X as on every other thread.
std::expected<std::string, std::string> read_clipboard_text(clipboard::os::Clipboard& clipboard);
// Puts `text` on the clipboard and returns at once; the handle's error.
inline std::expected<void, std::string> write_clipboard_text(clipboard::os::Clipboard& clipboard,
                                                             const std::string& text) {
  return clipboard::os::put_text(clipboard, text);
}

// The two commands on `clipboard`, which outlives the dispatcher.
void install_clipboard_commands(commands::Dispatcher& dispatcher, clipboard::os::Clipboard& clipboard);

}  // namespace quillory::io_cmds
