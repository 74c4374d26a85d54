#pragma once

// The resident renderer pool: a play's renderer is not ended when the play
// stops but hidden ("hide") and parked in AppState::resident, still running
// and still drawing into its native container; the next play takes the
// newest one and points it at its own SDP file (renderer_control::reopen).
// The pool holds at most max(pane count, 1) renderers; older ones are ended
// politely (SIGTERM, up to 60 × 10 ms of grace, then SIGKILL) on the
// blocking pool and their containers destroyed.
//
//   bool parked = play::park_resident_renderer(ctx, play_id, std::move(child), holder, cell, game);
//   if (!parked) ctx.ui->destroy_native_container(play_id);
//   auto entry = play::take_resident(state);             // newest, or none
//   play::return_resident(ctx, std::move(*entry));       // unused: newest again
//   for (auto& p : play::take_sdp_files(*list)) std::filesystem::remove(p, ec);
//
// Locks: resident_mu only for a push, a pop or a drain, never while a
// process is queried, signalled or written to. Thread: any; stop_render_child
// blocks (only on the blocking pool).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "app/shared/state/state.h"
#include "app/viewer/play/play_ui.h"
#include "base/proc/proc.h"
#include "base/rt/task.h"
#include "base/rt/thread.h"

namespace quillory::play {

using RenderInputHolder = std::shared_ptr<state::Locked<std::optional<quillory_base::proc::Fd>>>;
using PlayIdCell = std::shared_ptr<std::atomic<std::uint64_t>>;
using SdpList = std::shared_ptr<state::Locked<std::vector<std::filesystem::path>>>;

// Polls after SIGTERM before SIGKILL, and their spacing: the renderer gets
// about 600 ms to release its EGL and GPU resources in order.
inline constexpr int kStopPolls = 60;
inline constexpr std::chrono::milliseconds kStopPollInterval{10};

// max(pane count, 1).
std::size_t pool_cap(const state::AppState& state);

// Parks a play's renderer. A renderer that has exited is logged ("quillory-
// render exited — not parking a dead renderer"), reaped and released: false,
// nothing written, the pool unchanged. Otherwise (also when the liveness
// query fails, logged as "renderer liveness unavailable — retaining the
// resident owner") "hide" goes to its input when the holder still has the
// pipe, its container is hidden, it is appended as the newest entry (a new
// cell holding `container_id` when none is given) and the pool is trimmed:
// true.
// `readers`, the set its status and standard-error readers run in, goes
// with it (null: none).
bool park_resident_renderer(const PlayContext& ctx, std::uint64_t container_id, quillory_base::proc::Child child,
                            RenderInputHolder stdin_holder, PlayIdCell cell, bool game,
                            std::shared_ptr<quillory_base::rt::ThreadSet> readers = nullptr);

// Trims the pool to `cap` entries: the oldest beyond it leave under the lock
// and, oldest first after the unlock, are logged, stopped on the blocking
// pool (stop_render_child_later) and their containers destroyed.
void reap_excess_resident_pool(const PlayContext& ctx, std::size_t cap);

// The newest parked renderer, taken out of the pool; none when it is empty.
std::optional<state::ResidentRender> take_resident(state::AppState& state);

// Puts back an entry taken for reuse and not used, unchanged (no liveness
// query, no control line), as the newest, then trims to pool_cap.
void return_resident(const PlayContext& ctx, state::ResidentRender entry);

// SIGTERM; up to kStopPolls non-blocking checks kStopPollInterval apart
// (a failed check ends them); SIGKILL and a wait when it was not seen to
// exit. Errors are dropped. Blocking.
void stop_render_child(quillory_base::proc::Child& child);

// stop_render_child on the blocking pool of `ex`'s runtime, owning the child,
// then its remaining pipes closed and `readers` (its readers' set, null:
// none) dropped there, which joins what ended with the child. The handle may
// be awaited or dropped (dropping does not interrupt the stop).
quillory_base::rt::Task<void> stop_render_child_blocking(const boost::asio::any_io_executor& ex,
                                                         quillory_base::proc::Child child,
                                                         std::shared_ptr<quillory_base::rt::ThreadSet> readers = nullptr);

// stop_render_child_blocking on ctx.executor, kept by the plays' tasks
// (ctx.state's AppState::play_tasks), which the end of the plays waits for;
// returns at once. For a renderer let go that nothing awaits.
void stop_render_child_later(const PlayContext& ctx, quillory_base::proc::Child child,
                             std::shared_ptr<quillory_base::rt::ThreadSet> readers = nullptr);

// Empties the pool: every parked renderer stopped at once on the blocking
// pool (as stop_render_child_blocking, its readers joined) and awaited. Its
// containers are left to the windows that hold them. For the end of the app.
boost::asio::awaitable<void> stop_resident_renderers(const PlayContext& ctx);

// The whole list, taken out under its mutex; the list is left empty.
std::vector<std::filesystem::path> take_sdp_files(state::Locked<std::vector<std::filesystem::path>>& list);

}  // namespace quillory::play
