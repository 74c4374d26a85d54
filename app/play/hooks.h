#pragma once

// The calls a play's start and stop make into areas that join it later
// (audit, controller locks, clipboard, terminal): each does nothing until its
// area is built; the call sites stay as they are. The monitor-switch debounce
// is built: its entry of the play is forgotten.
//
// Thread: any.

#include <cstdint>
#include <string_view>

#include "app/controllers/pads.h"
#include "app/play/monitor_state.h"

namespace quillory::play::hooks {

inline void audit_play_started(std::uint64_t /*play_id*/, std::string_view /*target*/, bool /*game*/) {}
inline void audit_play_ended(std::uint64_t /*play_id*/, bool /*app_exit*/) {}
inline void forget_monitor_debounce(std::uint64_t play_id) { play::forget_monitor_debounce(play_id); }
// The play's controller and keyboard/mouse locks go with it.
inline void clear_session_locks(std::uint64_t play_id) { controllers::clear_session_locks(play_id); }
inline void clipboard_on_play_start(std::uint64_t /*play_id*/, bool /*game*/) {}
inline void start_terminal_client(std::uint64_t /*play_id*/) {}

}  // namespace quillory::play::hooks
