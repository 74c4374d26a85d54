#include "app/shared/avatar/commands.h"

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/shared/avatar/avatar.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"

namespace quillory::avatar {
namespace {

// The setting is copied under its lock before the work starts; the work runs
// on the blocking pool. Only a failure of that job itself is an error.
asio::awaitable<commands::Result> self_avatar(commands::Call call) {
  std::string mode;
  {
    std::lock_guard lock(call.state().config_mu);
    mode = call.state().config.avatar_mode;
  }
  auto job = [mode = std::move(mode), tmp = &call.state().private_tmp]() -> std::optional<std::string> {
    auto bytes = avatar_png(Sources::of_process(*tmp), mode);
    if (!bytes) return std::nullopt;
    return data_url(*bytes);
  };
  std::optional<std::string> url;
  try {
    url = co_await rt::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return commands::fail(e.what());
  }
  co_return url ? commands::ok(*url) : commands::ok_null();
}

}  // namespace

void install_commands(commands::Dispatcher& dispatcher) { dispatcher.set_async("self_avatar", self_avatar); }

}  // namespace quillory::avatar
