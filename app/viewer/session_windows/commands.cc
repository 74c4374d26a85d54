#include "app/viewer/session_windows/commands.h"

#include "app/viewer/play/play_ui.h"
#include "base/short_names.h"

namespace quillory::session_windows {
namespace {

using commands::Call;
using commands::Result;

Result answer(const Answer& a) { return a ? commands::ok_null() : commands::fail(a.error()); }

asio::awaitable<Result> detach(SessionWindows& windows, Call call) {
  // Named first: g++ 12 mishandles temporaries inside a co_await.
  std::string caller = call.window();
  json::Value payload = call.arg<json::Value>("payload");
  auto a = co_await windows.detach_session(call.app(), call.state(), std::move(caller),
                                           call.arg<std::uint64_t>("id"), std::move(payload));
  co_return answer(a);
}

asio::awaitable<Result> reattach(SessionWindows& windows, Call call) {
  std::string caller = call.window();
  json::Value payload = call.arg<json::Value>("payload");
  auto a = co_await windows.reattach_session(call.app(), std::move(caller), call.arg<std::uint64_t>("id"),
                                             std::move(payload));
  co_return answer(a);
}

asio::awaitable<Result> detached(SessionWindows& windows, Call call) {
  std::string caller = call.window();
  auto payload = co_await windows.detached_session(std::move(caller), call.arg<std::uint64_t>("id"));
  if (!payload) co_return commands::fail(payload.error());
  co_return commands::ok(*payload);
}

Result close_window(SessionWindows& windows, const Call& call) {
  return answer(windows.close_session_window(call.app(), call.window(), call.arg<std::uint64_t>("id")));
}

}  // namespace

void install_session_window_commands(commands::Dispatcher& dispatcher, SessionWindows& windows,
                                     shell::App& app, state::AppState& state,
                                     asio::any_io_executor executor, controllers::Locks* locks) {
  windows.set_services(Services{
      .app = &app, .state = &state, .executor = std::move(executor), .ui = play::app_ui(app, windows.capture()), .locks = locks});
  SessionWindows* w = &windows;
  dispatcher.set_async("detach_session", [w](Call call) { return detach(*w, std::move(call)); });
  dispatcher.set_async("reattach_session", [w](Call call) { return reattach(*w, std::move(call)); });
  dispatcher.set_async("detached_session", [w](Call call) { return detached(*w, std::move(call)); });
  dispatcher.set_sync("close_session_window", [w](const Call& call) { return close_window(*w, call); });
}

}  // namespace quillory::session_windows
