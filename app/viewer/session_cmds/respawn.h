#pragma once

// Replacing a play's renderer when its codec, its captured monitor or window
// or its screen adaptation changes: the old renderer is stopped, a new SDP
// file written for the play's video port and a new renderer started and
// wired into the play, with the play's container hidden meanwhile.
//
//   co_await session_cmds::respawn_render_for_codec(ctx, play_id, "h265");
//   co_await session_cmds::resync_renderer(ctx, recorded_codec, play_id);   // "" does nothing
//
// The play's respawn lock (one FIFO permit) is held across every wait of a
// respawn, so respawns of one play run strictly one after another and the
// second stops the renderer the first started; respawns of different plays
// run side by side. Neither call fails towards its caller:
// - unknown or ended play, or no renderer and no recorded codec: nothing;
// - the SDP file cannot be written: the old renderer goes back into the play
//   (when the play is unchanged), the container stays as it was;
// - the play ended while the old renderer was being stopped: the new SDP
//   file is removed, the container stays hidden;
// - the new renderer does not start: the container is shown again, the
//   warning "renderer respawn failed after killing old renderer" is logged
//   and the play is left without a renderer (its recorded codec kept);
// - the play ended or got another renderer before the new one went in: the
//   new one is stopped in the background and its SDP file removed.
// After a respawn the new renderer is seeded ("pace", "fit", "viewrect"),
// its status reader started, and the container shown 1 s later if the play
// still runs. Stopping renderers runs on the blocking pool only.
//
// Thread: tasks of the runtime. The plays lock is held only to find the
// play and move handles in or out; each member lock (codec, input, SDP list,
// seed) is taken alone after it. So between the install and the input
// pipe's replacement a control line may still reach the old pipe, where it
// is lost like any line to a stopped renderer.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/shared/state/state.h"
#include "app/viewer/session_cmds/context.h"

namespace quillory::session_cmds {

// How long a respawned renderer draws hidden before its container is shown.
inline constexpr std::chrono::seconds kRespawnReveal{1};

boost::asio::awaitable<void> respawn_render_for_codec(const Context& ctx, std::uint64_t id, std::string codec);

// respawn_render_for_codec for `codec`, or nothing when it is empty.
boost::asio::awaitable<void> resync_renderer(const Context& ctx, std::string codec, std::uint64_t id);

}  // namespace quillory::session_cmds
