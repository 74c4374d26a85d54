#include "app/viewer/clipboard/commands.h"

#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "app/shared/events/events.h"
#include "app/viewer/clipboard/client.h"
#include "base/short_names.h"

namespace quillory::clipboard {
namespace {

asio::awaitable<commands::Result> take_cmd(client::Plays& plays, commands::Call call) {
  // Awaited into a named local: g++ 12 destroys the temporary of a co_await
  // inside an aggregate's initializer twice, which here gave up a reference
  // to the task's own executor that was never taken.
  auto executor = co_await asio::this_coro::executor;
  client::App app{.state = &call.state(), .emit = events::emitter(call.app()), .executor = std::move(executor)};
  auto taken = co_await plays.clip_take(std::move(app), call.arg<std::uint64_t>("id"),
                                        call.arg<std::uint32_t>("clip"), call.arg<std::string>("mode"));
  if (!taken) co_return commands::fail(taken.error());
  co_return commands::ok(*taken);
}

}  // namespace

void install_commands(commands::Dispatcher& dispatcher, client::Plays& plays) {
  dispatcher.set_async("clip_take", [&plays](commands::Call call) { return take_cmd(plays, std::move(call)); });
  dispatcher.set_sync("clip_cancel", [&plays](const commands::Call& call) -> commands::Result {
    plays.clip_cancel(call.arg<std::uint64_t>("id"));
    return commands::ok_null();
  });
}

}  // namespace quillory::clipboard
