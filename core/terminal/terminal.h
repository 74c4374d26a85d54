#pragma once

// The clock of the terminal host service and the terminal client: unsigned
// milliseconds of a monotonic clock, the time their streams run on.
//
//   const std::uint64_t now = terminal::now_ms(clock);     // clock: an injected rt::Clock
//   co_await rt::first_ready(sources, clock, terminal::at_ms(*stream.next_wake(now)));
//
// Pure functions; any thread.

#include <cstdint>

#include "base/rt/clock.h"

namespace quillory_core::terminal {

// Milliseconds of `clock`'s monotonic time (whole milliseconds since its
// epoch, rounded down); the process's real clock by default.
std::uint64_t now_ms(const quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

// The time point at which now_ms() reaches `ms`.
quillory_base::rt::Clock::time_point at_ms(std::uint64_t ms);

}  // namespace quillory_core::terminal
