#include "app/viewer/clipboard/commands.h"

#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "app/shared/events/events.h"
#include "app/viewer/clipboard/client.h"

namespace quillory::clipboard {
namespace {

namespace asio = boost::asio;

asio::awaitable<commands::Result> take_cmd(commands::Call call) {
  client::App app{.state = &call.state(),
                  .emit = events::emitter(call.app()),
                  .executor = co_await asio::this_coro::executor};
  auto taken = co_await client::clip_take(std::move(app), call.arg<std::uint64_t>("id"),
                                          call.arg<std::uint32_t>("clip"), call.arg<std::string>("mode"));
  if (!taken) co_return commands::fail(taken.error());
  co_return commands::ok(*taken);
}

}  // namespace

void install_commands(commands::Dispatcher& dispatcher) {
  dispatcher.set_async("clip_take", take_cmd);
  dispatcher.set_sync("clip_cancel", [](const commands::Call& call) -> commands::Result {
    client::clip_cancel(call.arg<std::uint64_t>("id"));
    return commands::ok_null();
  });
}

}  // namespace quillory::clipboard
