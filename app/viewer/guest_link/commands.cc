#include "app/viewer/guest_link/commands.h"

#include "app/viewer/guest_link/guest_link.h"

namespace quillory::guest_link {

void install_commands(commands::Dispatcher& dispatcher) {
  using boost::asio::awaitable;
  using commands::Call;
  using commands::Result;
  dispatcher.set_async("account_link_guest", [](Call c) -> awaitable<Result> {
    auto linking = link_guest(Env{.state = &c.state()}, c.arg<std::string>("id"));
    auto done = co_await std::move(linking);
    co_return done ? commands::ok(*done) : commands::fail_with(done.error());
  });
}

}  // namespace quillory::guest_link
