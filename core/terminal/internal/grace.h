#pragma once

// Blocks a plain thread until a deadline on an injected clock, or until its
// stop is requested, whichever comes first: the grace of a sweep that must
// also end at once when its owner goes. On a ManualClock it waits for the
// clock to be advanced past the deadline.
// Thread-safety: any plain thread (never a runtime worker).

#include <stop_token>

#include "base/rt/clock.h"

namespace quillory_core::terminal::internal {

// True when the deadline came; false when `stop` was requested first.
bool wait_until_or_stop(quillory_base::rt::Clock& clock, quillory_base::rt::Clock::time_point deadline,
                        std::stop_token stop);

}  // namespace quillory_core::terminal::internal
