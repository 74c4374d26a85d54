#include "app/io_cmds/clipboard.h"

namespace quillory::io_cmds {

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
