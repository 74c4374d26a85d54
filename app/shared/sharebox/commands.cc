#include "app/shared/sharebox/commands.h"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "app/shared/events/events.h"
#include "app/shared/sharebox/sharebox.h"

namespace quillory::sharebox {
namespace {

namespace asio = boost::asio;

asio::awaitable<App> app_of(const commands::Call& call) {
  auto ex = co_await asio::this_coro::executor;
  co_return App{.state = &call.state(),
                .emit = events::emitter(call.app()),
                .executor = ex};
}

asio::awaitable<commands::Result> state_cmd(commands::Call call) {
  co_return commands::ok(box_state(call.arg<bool>("host"), call.arg<std::uint64_t>("id")));
}

asio::awaitable<commands::Result> add_cmd(commands::Call call) {
  App app = co_await app_of(call);
  auto paths = call.arg<std::vector<std::string>>("paths");
  auto added = co_await box_add(std::move(app), call.arg<bool>("host"), call.arg<std::uint64_t>("id"), std::move(paths));
  if (!added) co_return commands::fail(added.error());
  co_return commands::ok(*added);
}

asio::awaitable<commands::Result> remove_cmd(commands::Call call) {
  App app = co_await app_of(call);
  co_return commands::ok(
      box_remove(app, call.arg<bool>("host"), call.arg<std::uint64_t>("id"), call.arg<std::uint32_t>("item")));
}

asio::awaitable<commands::Result> get_cmd(commands::Call call) {
  App app = co_await app_of(call);
  auto got = co_await box_get(std::move(app), call.arg<bool>("host"), call.arg<std::uint64_t>("id"),
                              call.arg<std::uint32_t>("item"));
  if (!got) co_return commands::fail(got.error());
  co_return commands::ok_null();
}

}  // namespace

void install_commands(commands::Dispatcher& dispatcher) {
  dispatcher.set_async("box_state", state_cmd);
  dispatcher.set_async("box_add", add_cmd);
  dispatcher.set_async("box_remove", remove_cmd);
  dispatcher.set_async("box_get", get_cmd);
}

}  // namespace quillory::sharebox
