#include "app/play/commands.h"

#include <glib.h>

#include <boost/asio/this_coro.hpp>

#include "app/auth/viewer.h"
#include "app/play/start.h"
#include "app/play/stop.h"
#include "app/shell/shell.h"

namespace quillory::play {
namespace {

namespace asio = boost::asio;

asio::awaitable<PlayContext> context(const commands::Call& call) {
  co_return PlayContext{.state = &call.state(), .executor = co_await asio::this_coro::executor,
                        .ui = app_ui(call.app())};
}

asio::awaitable<commands::Result> start_body(commands::Call call) {
  StartArgs args{.target = call.arg<std::string>("target"),
                 .port = call.arg<std::uint16_t>("port"),
                 .codec = call.arg<std::string>("codec"),
                 .encoder = call.arg<std::string>("encoder"),
                 .gamepad = call.arg<bool>("gamepad"),
                 .game_mode = call.arg<bool>("gameMode"),
                 .quality = call.opt<std::string>("quality"),
                 .touchpad_as_mouse = call.arg<bool>("touchpadAsMouse"),
                 .display_idx = call.opt<std::uint32_t>("displayIdx"),
                 .window_hwnd = call.opt<std::int64_t>("windowHwnd"),
                 .password = call.opt<std::string>("password"),
                 .link_id = call.opt<std::string>("linkId")};
  // No resource folder: bundled_bin looks beside the program, then on PATH.
  StartOptions options{.prompter = auth::app_prompter(call.app(), call.state())};
  // Received files go to the user's download folder (the home folder without one).
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  options.save_dir = downloads != nullptr ? downloads : g_get_home_dir();
  auto info = co_await start_remote_play(co_await context(call), std::move(args), std::move(options));
  if (!info) co_return commands::fail(info.error());
  co_return commands::ok(*info);
}

asio::awaitable<commands::Result> stop_body(commands::Call call) {
  co_await stop_stream(co_await context(call), call.arg<std::uint64_t>("id"));
  co_return commands::ok_null();
}

}  // namespace

void install_play_commands(commands::Dispatcher& dispatcher) {
  dispatcher.set_async("start_remote_play", start_body);
  dispatcher.set_async("stop_stream", stop_body);
}

}  // namespace quillory::play
