#pragma once

// The control commands of a running play: stream settings through the play
// loop's restream queue, side messages to the host through its data queue,
// the host's window list through its window-query queue, and overlay texts
// and frame pacing as control lines on the renderer's standard input. Every
// command finds the play afresh by its id in AppState::plays.
//
//   auto done = co_await session_cmds::set_play_fps(state, id, 30);      // in the play's queue
//   if (!done) reply(done.error());        // "session not found", "channel closed"
//   session_cmds::render_banner(state, id, "  Host is rebooting \n");     // "banner Host is rebooting"
//   auto windows = co_await session_cmds::host_window_list(ctx, id);    // [] after 5 s of silence
//
// Failures: an unknown play answers the text of err.session ("session not
// found"); a closed restream or data queue answers "channel closed", except
// for change_capture and the window list, which answer err.session. The
// renderer commands never fail: no play, no pipe or a failed write does
// nothing.
//
// Thread: tasks of the runtime; the plays lock is held only to find a play
// and copy its handles, the renderer-input lock for the whole of one
// control request (so the two lines of Engaged stay together), and every
// wait happens after both are released.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/shared/state/state.h"
#include "app/viewer/session_cmds/context.h"
#include "core/service/wire.h"

namespace quillory::session_cmds {

namespace wire = quillory_core::service::wire;

// How long the container stays hidden after an encoder change.
inline constexpr std::chrono::milliseconds kEncoderBlink{1200};
// How long host_window_list waits for the host's answer before answering [].
inline constexpr std::chrono::seconds kWindowListWait{5};
inline constexpr char kChannelClosed[] = "channel closed";

// One control request for a play's renderer.
namespace render_cmd {
struct Pace {
  bool on = false;
};
struct Engaged {
  bool on = false;
};
struct Toast {
  std::string text;
};
struct Banner {
  std::string text;
};
}  // namespace render_cmd
using RenderCommand = std::variant<render_cmd::Pace, render_cmd::Engaged, render_cmd::Toast, render_cmd::Banner>;

// Writes the request's lines to `fd`: "pace 1|0"; "engaged 1|0" and, only
// when that write succeeded, "hint engage|click"; "toast <text>" with every
// line feed a space; "banner <text>" with every line feed a space and then
// outer white space trimmed (a blank text gives "banner "). Errors dropped.
void write_render_command(int fd, const RenderCommand& command);

// The request on play `id`'s renderer, under its input lock; nothing when the
// play is unknown or has no renderer pipe.
void renderer_command(state::AppState& state, std::uint64_t id, const RenderCommand& command);

// `change` into the play's restream queue, waiting for room.
boost::asio::awaitable<Answer> restream(state::AppState& state, std::uint64_t id, state::Restream change);
// The same for a change of what is captured, after which the renderer is
// respawned for its recorded codec (resync_renderer). A closed queue answers
// err.session and respawns nothing.
boost::asio::awaitable<Answer> change_capture(const Context& ctx, std::uint64_t id, state::Restream change);

// "latency" and "quality", byte for byte; every other text is balanced.
wire::QualityPref quality_of(std::string_view text);

// ---- the commands ------------------------------------------------------------

// The play's seed remembers `on` for later renderers (also without a pipe);
// then "pace" to the running one.
void set_frame_pacing(state::AppState& state, std::uint64_t id, bool on);
// Engaged exactly when `kind` is "engage", letter case included.
void render_hint(state::AppState& state, std::uint64_t id, std::string_view kind);
void render_banner(state::AppState& state, std::uint64_t id, std::string text);
void render_toast(state::AppState& state, std::uint64_t id, std::string text);

boost::asio::awaitable<Answer> set_play_audio(state::AppState& state, std::uint64_t id, bool transmit, bool mute);
boost::asio::awaitable<Answer> set_play_resolution(state::AppState& state, std::uint64_t id, std::uint32_t width,
                                                   std::uint32_t height);
boost::asio::awaitable<Answer> set_play_fps(state::AppState& state, std::uint64_t id, std::uint32_t fps);
boost::asio::awaitable<Answer> set_play_bitrate(state::AppState& state, std::uint64_t id, std::uint32_t kbps);
boost::asio::awaitable<Answer> set_play_quality(state::AppState& state, std::uint64_t id, std::string quality);
// Adapt is on only when `on` and both sizes are non-zero.
boost::asio::awaitable<Answer> set_play_adapt(const Context& ctx, std::uint64_t id, std::uint32_t w, std::uint32_t h,
                                              bool on);
// No window id (the whole screen) for an absent hwnd and for 0.
boost::asio::awaitable<Answer> set_play_window(const Context& ctx, std::uint64_t id, std::optional<std::int64_t> hwnd);
// After the request is queued the container is hidden for kEncoderBlink by a
// task of its own and shown again only if the play still runs; the answer
// does not wait for it.
boost::asio::awaitable<Answer> set_play_encoder(const Context& ctx, std::uint64_t id, std::string encoder);
// After the request is queued the renderer is respawned for `codec`; the
// respawn's own failures are not answered.
boost::asio::awaitable<Answer> set_play_codec(const Context& ctx, std::uint64_t id, std::string codec);

// ReverseRequest carrying `my_id` (asks the host to connect back), and
// MediaNack [0] (asks it for a key frame), through the play's data queue.
boost::asio::awaitable<Answer> reverse_play(state::AppState& state, std::uint64_t id, std::string my_id);
boost::asio::awaitable<Answer> request_play_keyframe(state::AppState& state, std::uint64_t id);

// The host's windows in the order it listed them; [] when no answer came in
// kWindowListWait or the play loop dropped the request.
boost::asio::awaitable<std::expected<std::vector<wire::WindowInfo>, std::string>> host_window_list(const Context& ctx,
                                                                                                  std::uint64_t id);

}  // namespace quillory::session_cmds
