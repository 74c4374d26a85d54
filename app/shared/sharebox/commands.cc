#include "app/shared/sharebox/commands.h"

#include <string>
#include <utility>
#include <vector>

#include "app/shared/events/events.h"
#include "app/shared/sharebox/sharebox.h"
#include "base/short_names.h"

namespace quillory::sharebox {
namespace {

App app_of(const commands::Call& call) {
  return App{.state = &call.state(), .emit = events::emitter(call.app())};
}

asio::awaitable<commands::Result> state_cmd(Service& boxes, commands::Call call) {
  co_return commands::ok(boxes.box_state(call.arg<bool>("host"), call.arg<std::uint64_t>("id")));
}

asio::awaitable<commands::Result> add_cmd(Service& boxes, commands::Call call) {
  auto paths = call.arg<std::vector<std::string>>("paths");
  auto added = co_await boxes.box_add(app_of(call), call.arg<bool>("host"), call.arg<std::uint64_t>("id"),
                                      std::move(paths));
  if (!added) co_return commands::fail(added.error());
  co_return commands::ok(*added);
}

asio::awaitable<commands::Result> remove_cmd(Service& boxes, commands::Call call) {
  co_return commands::ok(boxes.box_remove(app_of(call), call.arg<bool>("host"), call.arg<std::uint64_t>("id"),
                                          call.arg<std::uint32_t>("item")));
}

asio::awaitable<commands::Result> get_cmd(commands::Call call) {
  auto got = co_await box_get(app_of(call), call.arg<bool>("host"), call.arg<std::uint64_t>("id"),
                              call.arg<std::uint32_t>("item"));
  if (!got) co_return commands::fail(got.error());
  co_return commands::ok_null();
}

}  // namespace

void install_commands(commands::Dispatcher& dispatcher, Service& boxes) {
  dispatcher.set_async("box_state",
                       [&boxes](commands::Call call) { return state_cmd(boxes, std::move(call)); });
  dispatcher.set_async("box_add", [&boxes](commands::Call call) { return add_cmd(boxes, std::move(call)); });
  dispatcher.set_async("box_remove",
                       [&boxes](commands::Call call) { return remove_cmd(boxes, std::move(call)); });
  dispatcher.set_async("box_get", get_cmd);
}

}  // namespace quillory::sharebox
