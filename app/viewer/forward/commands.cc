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

boost::asio::awaitable<commands::Result> stop_cmd(Forwards& forwards, commands::Call c) {
  const Env env = app_env(c.app(), c.state(), co_await boost::asio::this_coro::executor);
  co_return commands::ok(co_await stop_and_wait(forwards, env, c.arg<std::string>("key")));
}

boost::asio::awaitable<commands::Result> list_cmd(Forwards& forwards) { co_return commands::ok(list_view(forwards)); }

boost::asio::awaitable<commands::Result> open_cmd(Forwards& forwards, commands::Call c) {
  auto opened = open(forwards, c.arg<std::string>("key"));
  co_return opened ? commands::ok_null() : commands::fail_with(opened.error());
}

}  // namespace

void install_commands(commands::Dispatcher& dispatcher, Forwards& forwards) {
  using commands::Call;
  // Each call holds `forwards` in its own frame, not through the lambda.
  dispatcher.set_async("forward_start", [&forwards](Call c) { return start_cmd(forwards, std::move(c)); });
  dispatcher.set_async("forwards_list", [&forwards](Call) { return list_cmd(forwards); });
  dispatcher.set_async("forward_stop", [&forwards](Call c) { return stop_cmd(forwards, std::move(c)); });
  dispatcher.set_async("forward_open", [&forwards](Call c) { return open_cmd(forwards, std::move(c)); });
}

}  // namespace quillory::forward
