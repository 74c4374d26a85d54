#include "app/viewer/play/commands.h"

#include <boost/asio/this_coro.hpp>

#include "app/shell/gtk/shell.h"
#include "app/viewer/auth/viewer.h"
#include "app/viewer/play/start.h"
#include "app/viewer/play/stop.h"
#include "base/short_names.h"

namespace quillory::play {
namespace {

asio::awaitable<commands::Result> start_body(clipboard::client::Plays& clipboard, dragdrop::client::Drags& drags,
                                             controller_forwarding::Forwarding& forwarding,
                                             sharebox::Service& shareboxes, controllers::Locks& locks,
                                             io_cmds::Capture& capture, commands::Call call) {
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
  // Received files go to the received-files folder (options.save_dir left empty).
  // One co_await per statement: g++ 12 is unreliable with a co_await among another one's operands.
  PlayContext ctx = co_await command_context(call, capture);
  ctx.clipboard = &clipboard;
  ctx.drags = &drags;
  ctx.forwarding = &forwarding;
  ctx.shareboxes = &shareboxes;
  ctx.locks = &locks;
  auto info = co_await start_remote_play(std::move(ctx), std::move(args), std::move(options));
  if (!info) co_return commands::fail(info.error());
  co_return commands::ok(*info);
}

asio::awaitable<commands::Result> stop_body(controllers::Locks& locks, io_cmds::Capture& capture,
                                            commands::Call call) {
  PlayContext ctx = co_await command_context(call, capture);
  ctx.locks = &locks;
  co_await stop_stream(std::move(ctx), call.arg<std::uint64_t>("id"));
  co_return commands::ok_null();
}

}  // namespace

asio::awaitable<PlayContext> command_context(const commands::Call& call, io_cmds::Capture& capture) {
  // The executor is named before the braces: g++ 12 destroys the members a
  // braced aggregate has already built when a co_await sits among its
  // initializers, and the context would keep a freed shell.
  auto executor = co_await asio::this_coro::executor;
  co_return PlayContext{.state = &call.state(), .executor = std::move(executor), .ui = app_ui(call.app(), capture)};
}

void install_play_commands(commands::Dispatcher& dispatcher, clipboard::client::Plays& clipboard,
                           dragdrop::client::Drags& drags, controller_forwarding::Forwarding& forwarding,
                           sharebox::Service& shareboxes, controllers::Locks& locks, io_cmds::Capture& capture) {
  dispatcher.set_async("start_remote_play",
                       [&clipboard, &drags, &forwarding, &shareboxes, &locks, &capture](commands::Call call) {
                         return start_body(clipboard, drags, forwarding, shareboxes, locks, capture, std::move(call));
                       });
  dispatcher.set_async("stop_stream", [&locks, &capture](commands::Call call) {
    return stop_body(locks, capture, std::move(call));
  });
}

}  // namespace quillory::play
