#pragma once

// The statistics of the external player: a task polls its JSON IPC socket
// once a second and turns the answers into the UI events a renderer's
// status reader gives ("play-dims", "play-vstats", "play-ready"), and, for a
// player in a window of its own, follows that window's focus for the
// keyboard capture.
//
//   namespace render = quillory::native_view::render;
//   render::start_mpv_ipc_stats({.state = &state, .executor = ex, .sink = sink}, play_id, socket,
//                               /*follow_focus=*/!wid);
//
// The task waits for the play to appear in the play-session table (up to
// kMpvWaitTicks ticks), then polls until the play leaves the table, its
// running flag is cleared or replaced, or a poll fails abnormally. Every
// poll is seven blocking requests (six without focus) on the blocking pool;
// the task awaits each poll before the next tick, and ticks missed meanwhile
// are skipped. The plays lock is held only to look the play up.
//
// Thread: any; the task runs on `executor`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/shared/state/state.h"
#include "app/viewer/native_view/render_stats.h"
#include "base/json/json.h"
#include "base/rt/clock.h"

namespace quillory::native_view::render {

inline constexpr std::chrono::seconds kMpvPollInterval{1};
// Ticks the task waits for the play to appear before it gives up: the play
// start inserts the play's record only after the host accepted the stream.
inline constexpr std::uint32_t kMpvWaitTicks = 15;

// One poll's readings.
struct MpvSample {
  std::optional<bool> focus;  // none: not asked, or no boolean answer
  double fps = 0;
  std::int64_t drops = 0;
  double mbps = 0;
  double decode_ms = 0;
  // The picture mpv letterboxes into its window: the page maps the pointer
  // through the same fitted rectangle. None until mpv knows it.
  std::optional<render_stats::protocol::Size> size;
  bool operator==(const MpvSample&) const = default;
};

// A JSON number that is finite and not negative, else 0 (also for no value
// or another JSON type).
double mpv_number(const std::optional<quillory_base::json::Value>& v);
// mpv_number cut towards zero, capped at the largest i64.
std::int64_t mpv_count(const std::optional<quillory_base::json::Value>& v);

// The picture size from mpv's "dwidth" and "dheight" (its display size,
// the one it keeps the aspect of); none unless both are whole numbers of at
// least 2 that fit in 32 bits.
std::optional<render_stats::protocol::Size> mpv_size(const std::optional<quillory_base::json::Value>& w,
                                                     const std::optional<quillory_base::json::Value>& h);

// One poll: "focused" when `follow_focus`, then "estimated-vf-fps",
// "decoder-frame-drop-count", "video-bitrate" (to Mbit/s),
// "demuxer-cache-duration" (to ms), "dwidth" and "dheight", in that order.
// Blocking.
MpvSample poll_mpv(const std::filesystem::path& socket, bool follow_focus);

struct MpvStatsEnv {
  state::AppState* state = nullptr;
  boost::asio::any_io_executor executor;
  // Events, the render focus flag and engage_render go here.
  std::shared_ptr<render_stats::StatusSink> sink;
  // Null: the system clock.
  quillory_base::rt::Clock* clock = nullptr;
};

// The polling task itself; ends as described above. For tests, which await it.
boost::asio::awaitable<void> run_mpv_ipc_stats(MpvStatsEnv env, std::uint64_t id, std::filesystem::path socket,
                                               bool follow_focus);

// Starts run_mpv_ipc_stats on env.executor, kept by the plays' tasks
// (env.state's AppState::play_tasks); returns at once.
void start_mpv_ipc_stats(MpvStatsEnv env, std::uint64_t id, std::filesystem::path socket, bool follow_focus);

}  // namespace quillory::native_view::render
