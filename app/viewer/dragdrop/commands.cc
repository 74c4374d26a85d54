#include "app/viewer/dragdrop/commands.h"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "app/shared/events/events.h"
#include "app/viewer/dragdrop/client.h"
#include "base/short_names.h"

namespace quillory::dragdrop {
namespace {

client::App app_of(const commands::Call& call, asio::any_io_executor executor) {
  return client::App{.state = &call.state(),
                     .emit = events::emitter(call.app()),
                     .executor = std::move(executor)};
}

asio::awaitable<commands::Result> drop_cmd(clipboard::client::Plays& plays, commands::Call call) {
  client::App app = app_of(call, co_await asio::this_coro::executor);
  auto failed = co_await client::send_drop(plays, std::move(app), call.arg<std::uint64_t>("id"),
                                           call.arg<std::vector<std::string>>("paths"), call.arg<double>("x"),
                                           call.arg<double>("y"));
  if (failed) co_return commands::fail(*failed);
  co_return commands::ok_null();
}

}  // namespace

void install_commands(commands::Dispatcher& dispatcher, clipboard::client::Plays& plays, client::Drags& drags) {
  dispatcher.set_async("drop_files", [&plays](commands::Call call) { return drop_cmd(plays, std::move(call)); });
  dispatcher.set_async("drag_out", [&drags](commands::Call call) -> asio::awaitable<commands::Result> {
    client::App app = app_of(call, co_await asio::this_coro::executor);
    auto started = co_await drags.drag_out(std::move(app), call.arg<std::uint64_t>("id"));
    if (!started) co_return commands::fail(started.error());
    co_return commands::ok(*started);
  });
  dispatcher.set_async("drag_out_end", [&drags](commands::Call call) -> asio::awaitable<commands::Result> {
    co_await drags.drag_out_end(call.arg<std::uint64_t>("id"), call.arg<std::uint32_t>("seq"),
                                call.arg<bool>("dropped"), call.arg<bool>("release"));
    co_return commands::ok_null();
  });
  dispatcher.set_async("drag_out_cancel", [&drags](commands::Call call) -> asio::awaitable<commands::Result> {
    co_await drags.drag_out_cancel(call.arg<std::uint64_t>("id"), call.arg<bool>("release"));
    co_return commands::ok_null();
  });
}

}  // namespace quillory::dragdrop
