#pragma once

// The time base of the monitor switches' debounce (state::MonitorDebounce,
// the app state's monitor_debounce), whose times are whole milliseconds.
//
//   auto step = state.monitor_debounce.arrive(play_id, display, play::mon_now_ms(clock));
//
// Thread-safety: any thread.

#include <cstdint>

#include "base/rt/clock.h"

namespace quillory::play {

// Milliseconds of `clock` since a process-wide start instant fixed by the
// first call (0 for a time before it).
std::uint64_t mon_now_ms(const quillory_base::rt::Clock& clock);

}  // namespace quillory::play
