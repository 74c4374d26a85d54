#include "app/terminal_session/commands.h"

#include <boost/asio/this_coro.hpp>

#include "app/terminal_session/terminal_session.h"

namespace quillory::terminal_session {

void install_commands(commands::Dispatcher& dispatcher) {
  using commands::Call;
  using commands::Result;
  using boost::asio::awaitable;
  // The password is handed on, never logged.
  dispatcher.set_async("terminal_session_start", [](Call c) -> awaitable<Result> {
    const Env env = app_env(c.app(), c.state(), co_await boost::asio::this_coro::executor);
    auto id = start(env, c.arg<std::string>("target"), c.arg<std::string>("name"), c.opt<std::string>("password"));
    co_return id ? commands::ok(*id) : commands::fail(id.error());
  });
  dispatcher.set_async("terminal_session_retry", [](Call c) -> awaitable<Result> {
    const Env env = app_env(c.app(), c.state(), co_await boost::asio::this_coro::executor);
    auto done = retry(env, c.arg<std::uint64_t>("id"), c.opt<std::string>("password"));
    co_return done ? commands::ok_null() : commands::fail(done.error());
  });
  dispatcher.set_sync("terminal_session_stop", [](const Call& c) -> Result {
    stop(app_env(c.app(), c.state(), {}), c.arg<std::uint64_t>("id"));
    return commands::ok_null();
  });
  dispatcher.set_sync("terminal_session_state", [](const Call& c) -> Result {
    auto conn = conn_state(c.arg<std::uint64_t>("id"));
    return conn ? commands::ok(*conn) : commands::ok_null();
  });
  dispatcher.set_sync("terminal_session_open_screen", [](const Call& c) -> Result {
    auto done = open_screen(app_env(c.app(), c.state(), {}), c.arg<std::uint64_t>("id"));
    return done ? commands::ok_null() : commands::fail(done.error());
  });
}

}  // namespace quillory::terminal_session
