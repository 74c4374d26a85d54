#pragma once

// The clock of the terminal host service and the terminal client: the
// streams' own (rstream/clock.h), unsigned milliseconds of a monotonic clock.
//
//   const std::uint64_t now = terminal::now_ms(clock);     // clock: an injected rt::Clock
//   co_await rt::first_ready(sources, clock, terminal::at_ms(*stream.next_wake(now)));
//
// Pure functions; any thread.

#include "core/rstream/clock.h"

namespace quillory_core::terminal {

using rstream::at_ms;
using rstream::now_ms;

}  // namespace quillory_core::terminal
