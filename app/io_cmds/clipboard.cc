#include "app/io_cmds/clipboard.h"

#include <gtk/gtk.h>

namespace quillory::io_cmds {

ClipboardSlot& CLIPBOARD() {
  static auto* slot = new ClipboardSlot();  // never destroyed: the handle lives with the process
  return *slot;
}

std::expected<GtkClipboard*, std::string> clipboard_handle(ClipboardSlot& slot) {
  if (slot.handle) return *slot.handle;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::unexpected(std::string("no display for the clipboard"));
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return std::unexpected(std::string("the clipboard cannot be opened"));
  slot.handle = clipboard;
  return clipboard;
}

std::expected<std::string, std::string> read_clipboard_text() {
  ClipboardSlot& slot = CLIPBOARD();
  std::lock_guard lock(slot.mu);
  auto handle = clipboard_handle(slot);
  if (!handle) return std::unexpected(handle.error());
  gchar* text = gtk_clipboard_wait_for_text(*handle);
  if (text == nullptr) return std::unexpected(std::string("the clipboard holds no text"));
  std::string out(text);
  g_free(text);
  return out;
}

std::expected<void, std::string> write_clipboard_text(const std::string& text) {
  ClipboardSlot& slot = CLIPBOARD();
  std::lock_guard lock(slot.mu);
  auto handle = clipboard_handle(slot);
  if (!handle) return std::unexpected(handle.error());
  gtk_clipboard_set_text(*handle, text.data(), static_cast<gint>(text.size()));
  return {};
}

void install_clipboard_commands(commands::Dispatcher& dispatcher) {
  dispatcher.set_sync("read_clipboard_text", [](const commands::Call&) -> commands::Result {
    auto text = read_clipboard_text();
    return text ? commands::ok(*text) : commands::fail(text.error());
  });
  dispatcher.set_sync("write_clipboard_text", [](const commands::Call& call) -> commands::Result {
    auto done = write_clipboard_text(call.arg<std::string>("text"));
    return done ? commands::ok_null() : commands::fail(done.error());
  });
}

}  // namespace quillory::io_cmds
