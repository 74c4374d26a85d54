#pragma once

// The grace of a sweep that runs on a plain thread of its own and must also
// end at once when its owner goes. The grace is set up on the thread that
// asks for it, the only one that reads the clock; the sweep's thread then
// waits without touching the clock, so a clock that goes first (a test's
// ManualClock) leaves the wait to end by its stop alone. On a ManualClock the
// grace ends when the clock is advanced past the deadline.
//
//   auto grace = internal::Grace::start(clock, clock.now() + kKillGrace);
//   threads.start("sweep", [grace](std::stop_token stop) { if (grace.wait(stop)) …; });
//
// Thread-safety: start on the clock's side; wait on any plain thread (never a
// runtime worker), one waiter at a time.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/rt/clock.h"

namespace quillory_core::terminal::internal {

class Grace {
 public:
  // The grace that ends at `deadline` on `clock`.
  static Grace start(quillory_base::rt::Clock& clock, quillory_base::rt::Clock::time_point deadline);

  // True when the deadline came; false when `stop` was requested first.
  bool wait(std::stop_token stop) const;

 private:
  struct Fired;
  std::shared_ptr<Fired> fired_;  // set by the ManualClock's timer
  // The deadline in real time, for any other clock.
  std::optional<std::chrono::steady_clock::time_point> real_deadline_;
};

}  // namespace quillory_core::terminal::internal
