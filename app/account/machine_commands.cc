#include "app/account/machine_commands.h"

#include <boost/asio/awaitable.hpp>

#include "app/account/machine_access.h"

// g++ 12 reports the frame deallocation of inlined coroutine calls as a
// mismatched delete (GCC bug 109224); the frames are asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillory::account {

namespace {

using commands::Call;
using commands::Result;

boost::asio::awaitable<Result> status_body(Call call) {
  co_return commands::ok(co_await machine_access_status(call.state()));
}

boost::asio::awaitable<Result> set_body(Call call) {
  auto after = co_await set_machine_access(call.state(), call.arg<bool>("on"));
  if (!after) co_return commands::fail_with(after.error().to_json());
  co_return commands::ok(*after);
}

}  // namespace

void install_machine_commands(commands::Dispatcher& dispatcher) {
  dispatcher.set_async("machine_access_status", status_body);
  dispatcher.set_async("machine_access_set", set_body);
}

}  // namespace quillory::account
