#include "app/viewer/terminal_session/commands.h"

#include <boost/asio/this_coro.hpp>

#include "app/viewer/terminal_session/terminal_session.h"

namespace quillory::terminal_session {

void install_commands(commands::Dispatcher& dispatcher, Sessions& sessions) {
  using commands::Call;
  using commands::Result;
  using boost::asio::awaitable;
  // The password is handed on, never logged.
  dispatcher.set_async("terminal_session_start", [&sessions](Call c) -> awaitable<Result> {
    const Env env = app_env(c.app(), c.state(), co_await boost::asio::this_coro::executor);
    auto id =
        sessions.start(env, c.arg<std::string>("target"), c.arg<std::string>("name"), c.opt<std::string>("password"));
    co_return id ? commands::ok(*id) : commands::fail(id.error());
  });
  dispatcher.set_async("terminal_session_retry", [&sessions](Call c) -> awaitable<Result> {
    const Env env = app_env(c.app(), c.state(), co_await boost::asio::this_coro::executor);
    auto done = sessions.retry(env, c.arg<std::uint64_t>("id"), c.opt<std::string>("password"));
    co_return done ? commands::ok_null() : commands::fail(done.error());
  });
  dispatcher.set_sync("terminal_session_stop", [&sessions](const Call& c) -> Result {
    sessions.stop(app_env(c.app(), c.state(), {}), c.arg<std::uint64_t>("id"));
    return commands::ok_null();
  });
  dispatcher.set_sync("terminal_session_state", [&sessions](const Call& c) -> Result {
    auto conn = sessions.conn_state(c.arg<std::uint64_t>("id"));
    return conn ? commands::ok(*conn) : commands::ok_null();
  });
  dispatcher.set_sync("terminal_session_open_screen", [&sessions](const Call& c) -> Result {
    auto done = sessions.open_screen(app_env(c.app(), c.state(), {}), c.arg<std::uint64_t>("id"));
    return done ? commands::ok_null() : commands::fail(done.error());
  });
}

}  // namespace quillory::terminal_session
