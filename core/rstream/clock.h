#pragma once

// The time the streams run on: unsigned milliseconds of a monotonic clock.
// The terminal services and the port-forwarding engine read their owners'
// injected rt::Clock through these two, so every stream of one process
// counts on the same scale.
//
//   const std::uint64_t now = rstream::now_ms(clock);     // clock: an injected rt::Clock
//   co_await rt::first_ready(sources, clock, rstream::at_ms(*stream.next_wake(now)));
//
// Pure functions; any thread.

#include <cstdint>

#include "base/rt/clock.h"

namespace quillory_core::rstream {

// Milliseconds of `clock`'s monotonic time (whole milliseconds since its
// epoch, rounded down); the process's real clock by default.
std::uint64_t now_ms(const quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

// The time point at which now_ms() reaches `ms`.
quillory_base::rt::Clock::time_point at_ms(std::uint64_t ms);

}  // namespace quillory_core::rstream
