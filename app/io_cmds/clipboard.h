#pragma once

// The text of the local desktop clipboard, read and replaced on the GTK main
// thread: the synchronous commands read_clipboard_text and
// write_clipboard_text, and the same functions for other areas (the agent's
// clipboard tools, the clipboard transfers).
//
//   io_cmds::install_clipboard_commands(dispatcher);   // once, at start
//   auto text = io_cmds::read_clipboard_text();          // the text, or the error's text
//
// Every clipboard access of the process goes through CLIPBOARD(): its lock
// serialises them and its handle, made on first use, lives as long as the
// process, so a text this app put on the clipboard stays there for other
// applications after the command answered. The lock is recursive because
// reading spins a nested GTK main loop, in which another clipboard command
// of the page may be dispatched on the same thread.
// Thread: the GTK main thread only.

#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "app/commands/dispatcher.h"

typedef struct _GtkClipboard GtkClipboard;

namespace quillory::io_cmds {

// The process's desktop clipboard handle and its lock.
struct ClipboardSlot {
  std::recursive_mutex mu;
  std::optional<GtkClipboard*> handle;  // guarded by mu; made on first use
};
ClipboardSlot& CLIPBOARD();

// The handle, made now if there is none yet; the error's text when it cannot
// be made (nothing is kept: the next call tries again). Call with
// CLIPBOARD().mu held.
std::expected<GtkClipboard*, std::string> clipboard_handle(ClipboardSlot& slot);

// The clipboard's text, or "the clipboard holds no text" (or the handle's
// error).
std::expected<std::string, std::string> read_clipboard_text();
// Puts `text` on the clipboard and returns at once; the handle's error.
std::expected<void, std::string> write_clipboard_text(const std::string& text);

void install_clipboard_commands(commands::Dispatcher& dispatcher);

}  // namespace quillory::io_cmds
