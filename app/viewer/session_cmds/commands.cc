#include "app/viewer/session_cmds/commands.h"

#include <boost/asio/this_coro.hpp>

#include "app/viewer/play/play_ui.h"
#include "app/viewer/session_cmds/control.h"
#include "app/viewer/session_cmds/monitor.h"
#include "base/short_names.h"

namespace quillory::session_cmds {
namespace {

using commands::Call;
using commands::Result;

// `capture` (the app's keyboard capture) is what a respawned renderer's status reader drives.
asio::awaitable<Context> context(io_cmds::Capture& capture, const Call& call) {
  Context ctx;
  ctx.play.state = &call.state();
  ctx.play.executor = co_await asio::this_coro::executor;
  ctx.play.ui = play::app_ui(call.app(), capture);
  co_return ctx;
}

Result answer(const Answer& a) { return a ? commands::ok_null() : commands::fail(a.error()); }

std::uint64_t id_of(const Call& call) { return call.arg<std::uint64_t>("id"); }

asio::awaitable<Result> frame_pacing(Call call) {
  set_frame_pacing(call.state(), id_of(call), call.arg<bool>("on"));
  co_return commands::ok_null();
}
asio::awaitable<Result> hint(Call call) {
  render_hint(call.state(), id_of(call), call.arg<std::string>("kind"));
  co_return commands::ok_null();
}
asio::awaitable<Result> banner(Call call) {
  render_banner(call.state(), id_of(call), call.arg<std::string>("text"));
  co_return commands::ok_null();
}
asio::awaitable<Result> toast(Call call) {
  render_toast(call.state(), id_of(call), call.arg<std::string>("text"));
  co_return commands::ok_null();
}
asio::awaitable<Result> audio(Call call) {
  auto a = co_await set_play_audio(call.state(), id_of(call), call.arg<bool>("transmit"), call.arg<bool>("mute"));
  co_return answer(a);
}
asio::awaitable<Result> reverse(Call call) {
  std::string my_id = call.arg<std::string>("myId");  // named: g++ 12 and temporaries in co_await
  auto a = co_await reverse_play(call.state(), id_of(call), std::move(my_id));
  co_return answer(a);
}
asio::awaitable<Result> keyframe(Call call) {
  auto a = co_await request_play_keyframe(call.state(), id_of(call));
  co_return answer(a);
}
asio::awaitable<Result> resolution(Call call) {
  auto a = co_await set_play_resolution(call.state(), id_of(call), call.arg<std::uint32_t>("width"),
                                        call.arg<std::uint32_t>("height"));
  co_return answer(a);
}
asio::awaitable<Result> adapt(io_cmds::Capture& capture, Call call) {
  const Context ctx = co_await context(capture, call);
  auto a = co_await set_play_adapt(ctx, id_of(call), call.arg<std::uint32_t>("w"), call.arg<std::uint32_t>("h"),
                                   call.arg<bool>("on"));
  co_return answer(a);
}
asio::awaitable<Result> encoder(io_cmds::Capture& capture, Call call) {
  const Context ctx = co_await context(capture, call);
  std::string encoder = call.arg<std::string>("encoder");
  auto a = co_await set_play_encoder(ctx, id_of(call), std::move(encoder));
  co_return answer(a);
}
asio::awaitable<Result> codec(io_cmds::Capture& capture, Call call) {
  const Context ctx = co_await context(capture, call);
  std::string codec = call.arg<std::string>("codec");
  auto a = co_await set_play_codec(ctx, id_of(call), std::move(codec));
  co_return answer(a);
}
asio::awaitable<Result> fps(Call call) {
  auto a = co_await set_play_fps(call.state(), id_of(call), call.arg<std::uint32_t>("fps"));
  co_return answer(a);
}
asio::awaitable<Result> bitrate(Call call) {
  auto a = co_await set_play_bitrate(call.state(), id_of(call), call.arg<std::uint32_t>("kbps"));
  co_return answer(a);
}
asio::awaitable<Result> quality(Call call) {
  std::string quality = call.arg<std::string>("quality");
  auto a = co_await set_play_quality(call.state(), id_of(call), std::move(quality));
  co_return answer(a);
}
asio::awaitable<Result> monitor(io_cmds::Capture& capture, Call call) {
  const Context ctx = co_await context(capture, call);
  co_await set_play_monitor(ctx, id_of(call), call.arg<std::uint32_t>("displayIdx"));
  co_return commands::ok_null();
}
asio::awaitable<Result> window(io_cmds::Capture& capture, Call call) {
  const Context ctx = co_await context(capture, call);
  auto a = co_await set_play_window(ctx, id_of(call), call.opt<std::int64_t>("hwnd"));
  co_return answer(a);
}
asio::awaitable<Result> window_list(io_cmds::Capture& capture, Call call) {
  const Context ctx = co_await context(capture, call);
  auto list = co_await host_window_list(ctx, id_of(call));
  if (!list) co_return commands::fail(list.error());
  co_return commands::ok(*list);
}

}  // namespace

void install_session_commands(commands::Dispatcher& dispatcher, io_cmds::Capture& capture) {
  // The capture outlives the dispatcher and the runtime its calls run on.
  io_cmds::Capture* const cap = &capture;
  const auto with_capture = [cap](asio::awaitable<Result> (*body)(io_cmds::Capture&, Call)) {
    return [cap, body](Call call) { return body(*cap, std::move(call)); };
  };
  dispatcher.set_async("set_frame_pacing", frame_pacing);
  dispatcher.set_async("render_hint", hint);
  dispatcher.set_async("render_banner", banner);
  dispatcher.set_async("render_toast", toast);
  dispatcher.set_async("set_play_audio", audio);
  dispatcher.set_async("reverse_play", reverse);
  dispatcher.set_async("request_play_keyframe", keyframe);
  dispatcher.set_async("set_play_resolution", resolution);
  dispatcher.set_async("set_play_adapt", with_capture(adapt));
  dispatcher.set_async("set_play_encoder", with_capture(encoder));
  dispatcher.set_async("set_play_codec", with_capture(codec));
  dispatcher.set_async("set_play_fps", fps);
  dispatcher.set_async("set_play_bitrate", bitrate);
  dispatcher.set_async("set_play_quality", quality);
  dispatcher.set_async("set_play_monitor", with_capture(monitor));
  dispatcher.set_async("set_play_window", with_capture(window));
  dispatcher.set_async("host_window_list", with_capture(window_list));
}

}  // namespace quillory::session_cmds
