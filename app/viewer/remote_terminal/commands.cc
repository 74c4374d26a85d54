#include "app/viewer/remote_terminal/commands.h"

#include "app/viewer/remote_terminal/remote_terminal.h"

namespace quillory::remote_terminal {

void install_commands(commands::Dispatcher& dispatcher, const TerminalOnlyTable& only) {
  using commands::Call;
  using commands::Result;
  dispatcher.set_sync("terminal_open", [&only](const Call& c) -> Result {
    auto term = terminal_open(c.state(), only, c.arg<std::uint64_t>("id"), c.arg<std::uint16_t>("cols"),
                              c.arg<std::uint16_t>("rows"));
    return term ? commands::ok(*term) : commands::fail(term.error());
  });
  dispatcher.set_sync("terminal_input", [&only](const Call& c) -> Result {
    const auto data = c.arg<std::string>("data");
    auto done = terminal_input(c.state(), only, c.arg<std::uint64_t>("id"), c.arg<std::uint32_t>("term"), data);
    return done ? commands::ok_null() : commands::fail(done.error());
  });
  dispatcher.set_sync("terminal_resize", [&only](const Call& c) -> Result {
    auto done = terminal_resize(c.state(), only, c.arg<std::uint64_t>("id"), c.arg<std::uint32_t>("term"),
                                c.arg<std::uint16_t>("cols"), c.arg<std::uint16_t>("rows"));
    return done ? commands::ok_null() : commands::fail(done.error());
  });
  dispatcher.set_sync("terminal_consumed", [&only](const Call& c) -> Result {
    terminal_consumed(c.state(), only, c.arg<std::uint64_t>("id"), c.arg<std::uint32_t>("term"), c.arg<std::uint64_t>("n"));
    return commands::ok_null();
  });
  dispatcher.set_sync("terminal_close", [&only](const Call& c) -> Result {
    terminal_close(c.state(), only, c.arg<std::uint64_t>("id"), c.arg<std::uint32_t>("term"));
    return commands::ok_null();
  });
  dispatcher.set_async("open_terminal_window", [](Call c) -> boost::asio::awaitable<Result> {
    open_window(c.app(), c.arg<std::uint64_t>("id"), c.arg<std::string>("peer"), false);
    co_return commands::ok_null();
  });
}

}  // namespace quillory::remote_terminal
