#include "app/viewer/recording/commands.h"

#include "app/shared/recording/recording.h"
#include "app/viewer/recording/client.h"

namespace quillory::recording {

namespace {

commands::Result answer(const std::expected<client::RecState, std::string>& state) {
  return state ? commands::ok(*state) : commands::fail(state.error());
}

// The bodies take what they use by value: the lambda that calls them may go
// before they end.
boost::asio::awaitable<commands::Result> start(client::Recordings* r, commands::Call call) {
  co_return answer(co_await r->record_start(call.state(), call.arg<std::uint64_t>("id"),
                                            call.opt<std::string>("peerName"), call.opt<std::string>("peerId")));
}

boost::asio::awaitable<commands::Result> stop(client::Recordings* r, commands::Call call) {
  co_return answer(co_await r->record_stop(call.arg<std::uint64_t>("id")));
}

}  // namespace

void install_commands(commands::Dispatcher& dispatcher, OpenFolder open_folder, client::Recordings& recordings) {
  dispatcher.set_sync("recording_reveal", [open_folder = std::move(open_folder)](const commands::Call& call) -> commands::Result {
    auto shown = reveal(call.arg<std::string>("path"), folder(), open_folder);
    return shown ? commands::ok_null() : commands::fail(shown.error());
  });
  client::Recordings* const r = &recordings;
  dispatcher.set_async("record_start", [r](commands::Call call) { return start(r, std::move(call)); });
  dispatcher.set_async("record_stop", [r](commands::Call call) { return stop(r, std::move(call)); });
  dispatcher.set_sync("record_status_cmd", [r](const commands::Call& call) -> commands::Result {
    auto state = r->status(call.arg<std::uint64_t>("id"));
    return state ? commands::ok(*state) : commands::ok_null();
  });
}

}  // namespace quillory::recording
