#include "app/viewer/recording/commands.h"

#include "app/shared/recording/recording.h"
#include "app/viewer/recording/client.h"

namespace quillory::recording {

namespace {

commands::Result answer(const std::expected<client::RecState, std::string>& state) {
  return state ? commands::ok(*state) : commands::fail(state.error());
}

}  // namespace

void install_commands(commands::Dispatcher& dispatcher, OpenFolder open_folder) {
  dispatcher.set_sync("recording_reveal", [open_folder = std::move(open_folder)](const commands::Call& call) -> commands::Result {
    auto shown = reveal(call.arg<std::string>("path"), folder(), open_folder);
    return shown ? commands::ok_null() : commands::fail(shown.error());
  });
  dispatcher.set_async("record_start", [](commands::Call call) -> boost::asio::awaitable<commands::Result> {
    co_return answer(co_await client::record_start(call.state(), call.arg<std::uint64_t>("id"),
                                                   call.opt<std::string>("peerName"), call.opt<std::string>("peerId")));
  });
  dispatcher.set_async("record_stop", [](commands::Call call) -> boost::asio::awaitable<commands::Result> {
    co_return answer(co_await client::record_stop(call.arg<std::uint64_t>("id")));
  });
  dispatcher.set_sync("record_status_cmd", [](const commands::Call& call) -> commands::Result {
    auto state = client::status(call.arg<std::uint64_t>("id"));
    return state ? commands::ok(*state) : commands::ok_null();
  });
}

}  // namespace quillory::recording
