#include "app/io_cmds/clipboard.h"

#include "base/text/text.h"

namespace quillory::io_cmds {

std::expected<std::string, std::string> read_clipboard_text() {
  auto got = with_clipboard([](clipboard::os::Library& library) -> std::expected<std::string, std::string> {
    auto text = library.get("UTF8_STRING");
    if (!text) text = library.get("text/plain;charset=utf-8");
    if (!text) return std::unexpected(std::string("the clipboard holds no text"));
    return quillory_base::text::from_utf8_lossy(*text);
  });
  return got;
}

std::expected<void, std::string> write_clipboard_text(const std::string& text) {
  return with_clipboard([&](clipboard::os::Library& library) { return library.set_text(text); });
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
