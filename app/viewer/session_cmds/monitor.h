#pragma once

// Switching a play to another of the host's displays, and the command
// set_play_monitor, which coalesces quick successive choices of one play
// into at most one switch per kMonitorQuiet (the state's monitor_debounce,
// app/shared/state/monitor_debounce.h).
//
//   co_await session_cmds::set_play_monitor(ctx, play_id, 2);   // answers null, always
//
// A switch puts Restream Monitor into the play's restream queue (waiting for
// room) and then respawns the renderer for its recorded codec. An unknown
// play logs "set_play_monitor: no play session for id"; a closed queue ends
// the switch silently.
//
// Thread: tasks of the runtime; waits run on ctx.clock.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "app/viewer/session_cmds/context.h"

namespace quillory::session_cmds {

boost::asio::awaitable<void> do_monitor_switch(const Context& ctx, std::uint64_t id, std::uint32_t display);

boost::asio::awaitable<void> set_play_monitor(const Context& ctx, std::uint64_t id, std::uint32_t display);

}  // namespace quillory::session_cmds
