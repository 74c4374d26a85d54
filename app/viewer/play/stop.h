#pragma once

// Ending a play from the viewer's side (the command stop_stream, and the
// closing of a session window).
//
//   co_await play::stop_stream(ctx, play_id);    // never fails
//
// In this order: the play's record leaves AppState::plays; the audit, the
// monitor-switch debounce and the controller locks forget the play; the
// active play id goes back to 0 when it is this play. With a record: its
// running flag is cleared, its relays end, the external player is stopped
// on the blocking pool (not awaited), the renderer is parked for reuse, the
// audio decoder is killed and reaped on the blocking pool (awaited), and the
// play's SDP files are removed; dropping the rest of the record closes the
// loop's queues, which ends the loop (it says "play-ended" and Bye itself),
// and the play's reader threads are joined on the blocking pool (those of a
// parked renderer go with it).
// Always: the in-process surface is torn down (awaited) and, unless a
// renderer was parked, the play's native container destroyed. A second call
// for the same id finds no record and repeats only the record-free steps.
//
// Thread: a task of the runtime; the plays lock is held only for the removal.

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "app/viewer/play/play_ui.h"

namespace quillory::play {

boost::asio::awaitable<void> stop_stream(PlayContext ctx, std::uint64_t play_id);

// For the end of the app: stop_stream for every running play, at once, then
// waits for their session loops (AppState::play_loops) to say Bye and end,
// at most kLoopsEndWait; a loop still running after it is cancelled.
inline constexpr std::chrono::milliseconds kLoopsEndWait{1000};
boost::asio::awaitable<void> stop_all_plays(PlayContext ctx);

}  // namespace quillory::play
