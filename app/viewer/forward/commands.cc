#include "app/viewer/forward/commands.h"

#include <boost/asio/this_coro.hpp>

#include "app/shared/events/events.h"
#include "app/viewer/forward/forward.h"

namespace quillory::forward {

Env app_env(shell::App& app, state::AppState& state, boost::asio::any_io_executor executor) {
  Env env;
  env.state = &state;
  env.emit = events::emitter(app);
  env.executor = std::move(executor);
  return env;
}

namespace {

boost::asio::awaitable<commands::Result> start_cmd(Forwards& forwards, commands::Call c) {
  Env env = app_env(c.app(), c.state(), co_await boost::asio::this_coro::executor);
  auto starting = forward_start(forwards, std::move(env), c.arg<std::string>("deviceId"),
                                c.arg<std::string>("service"), c.arg<std::string>("label"));
  auto started = co_await std::move(starting);
  co_return started ? commands::ok(*started) : commands::fail_with(started.error());
}

}  // namespace

void install_commands(commands::Dispatcher& dispatcher, Forwards& forwards) {
  using boost::asio::awaitable;
  using commands::Call;
  using commands::Result;
  // The call holds `forwards` in its own frame, not through the lambda.
  dispatcher.set_async("forward_start", [&forwards](Call c) { return start_cmd(forwards, std::move(c)); });
  dispatcher.set_async("forwards_list", [](Call) -> awaitable<Result> { co_return commands::ok(list_view()); });
  dispatcher.set_async("forward_stop", [](Call c) -> awaitable<Result> {
    const Env env = app_env(c.app(), c.state(), co_await boost::asio::this_coro::executor);
    co_return commands::ok(co_await stop_and_wait(env, c.arg<std::string>("key")));
  });
  dispatcher.set_async("forward_open", [](Call c) -> awaitable<Result> {
    auto opened = open(c.arg<std::string>("key"));
    co_return opened ? commands::ok_null() : commands::fail_with(opened.error());
  });
}

}  // namespace quillory::forward
