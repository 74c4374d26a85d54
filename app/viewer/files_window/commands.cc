#include "app/viewer/files_window/commands.h"

#include "app/shared/logging/logging.h"
#include "app/viewer/files_window/files_window.h"

namespace quillory::files_window {

void install_commands(commands::Dispatcher& dispatcher) {
  using commands::Call;
  using commands::Result;
  using boost::asio::awaitable;
  dispatcher.set_async("open_files_window", [](Call call) -> awaitable<Result> {
    auto peer = call.arg<std::string>("peer");
    auto opened = co_await open_files_window(call.app(), call.state(), call.arg<std::uint64_t>("id"), std::move(peer));
    co_return opened ? commands::ok_null() : commands::fail(opened.error());
  });
  dispatcher.set_async("pick_files", [](Call call) -> awaitable<Result> {
    auto picked = co_await pick_files(call.app());
    co_return picked ? commands::ok(*picked) : commands::fail(picked.error());
  });
  dispatcher.set_async("open_received_dir", [](Call) -> awaitable<Result> {
    co_return commands::ok(open_received_dir(logging::open_dir));
  });
}

}  // namespace quillory::files_window
