#include "app/viewer/session_windows/commands.h"

#include "app/viewer/play/play_ui.h"
#include "app/viewer/session_windows/session_windows.h"

namespace quillory::session_windows {
namespace {

namespace asio = boost::asio;
using commands::Call;
using commands::Result;

Result answer(const Answer& a) { return a ? commands::ok_null() : commands::fail(a.error()); }

asio::awaitable<Result> detach(Call call) {
  // Named first: g++ 12 mishandles temporaries inside a co_await.
  std::string caller = call.window();
  json::Value payload = call.arg<json::Value>("payload");
  auto a = co_await detach_session(call.app(), call.state(), std::move(caller), call.arg<std::uint64_t>("id"),
                                   std::move(payload));
  co_return answer(a);
}

asio::awaitable<Result> reattach(Call call) {
  std::string caller = call.window();
  json::Value payload = call.arg<json::Value>("payload");
  auto a = co_await reattach_session(call.app(), std::move(caller), call.arg<std::uint64_t>("id"), std::move(payload));
  co_return answer(a);
}

asio::awaitable<Result> detached(Call call) {
  std::string caller = call.window();
  auto payload = co_await detached_session(std::move(caller), call.arg<std::uint64_t>("id"));
  if (!payload) co_return commands::fail(payload.error());
  co_return commands::ok(*payload);
}

Result close_window(const Call& call) {
  return answer(close_session_window(call.app(), call.window(), call.arg<std::uint64_t>("id")));
}

}  // namespace

void install_session_window_commands(commands::Dispatcher& dispatcher, shell::App& app, state::AppState& state,
                                     asio::any_io_executor executor) {
  set_services(Services{.app = &app, .state = &state, .executor = std::move(executor), .ui = play::app_ui(app)});
  dispatcher.set_async("detach_session", detach);
  dispatcher.set_async("reattach_session", reattach);
  dispatcher.set_async("detached_session", detached);
  dispatcher.set_sync("close_session_window", close_window);
}

}  // namespace quillory::session_windows
