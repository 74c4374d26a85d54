#include "app/host/host_restart/commands.h"

#include "app/shared/util/play_channels.h"

namespace quillory::host_restart {

namespace wire = quillory_core::service::wire;

boost::asio::awaitable<commands::Result> request(state::AppState& state, std::uint64_t id) {
  auto tx = util::data_sender(state, id);
  if (!tx) co_return commands::fail(tx.error());
  wire::DataMsg msg = wire::data::RestartHost{};
  auto sent = co_await tx->send(std::move(msg));
  if (!sent) co_return commands::fail("channel closed");
  co_return commands::ok_null();
}

void install_commands(commands::Dispatcher& dispatcher) {
  dispatcher.set_async("host_restart", [](commands::Call call) -> boost::asio::awaitable<commands::Result> {
    const auto id = call.arg<std::uint64_t>("id");
    co_return co_await request(call.state(), id);
  });
}

}  // namespace quillory::host_restart
