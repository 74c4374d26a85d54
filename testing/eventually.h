#pragma once

// Waiting in real time for state that another thread or process settles
// shortly after an event (a socket appears, a counter moves, a log line is
// written). Never a timing assertion: the limit is far beyond a healthy run,
// so a fault fails the test instead of hanging it.
//
//   ASSERT_TRUE(quillory_testing::eventually([&] { return node->peers() == 2; }));
//   EXPECT_TRUE(quillory_testing::eventually([&] { return exists(sock); }, 10s, 20ms));

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace quillory_testing {

// Long enough for a loaded CI machine, short enough that a fault fails quickly.
inline constexpr std::chrono::milliseconds kEventuallyLimit{5000};
// Short against the waits it ends, long enough not to busy-spin.
inline constexpr std::chrono::milliseconds kEventuallyInterval{5};

// True once `pred()` holds, asked every `interval` until `limit` has passed
// and once more at the end (a state reached during the last sleep counts);
// false if it never held. Runs `pred` on the calling thread.
template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds limit = kEventuallyLimit,
                std::chrono::milliseconds interval = kEventuallyInterval) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(interval);
  }
  return pred();
}

// Once `clock` (a ManualClock) has exactly one timer pending and `also()`
// holds: how long that timer has to go; none if that never comes within
// kEventuallyLimit. For a loop that sleeps on the clock between attempts.
template <class ManualClock, class Pred>
std::optional<typename ManualClock::duration> sole_timer_left(const ManualClock& clock, Pred&& also) {
  std::optional<typename ManualClock::duration> left;
  const bool ok = eventually([&] {
    auto next = clock.next_deadline();
    if (clock.pending_timers() != 1 || !next || !also()) return false;
    left = *next - clock.now();
    return true;
  });
  return ok ? left : std::nullopt;
}

// Runs `work()` on a thread of its own and, until it returns, moves `clock`
// (a ManualClock) to each next timer, by at least `step` so a long wait
// takes few real rounds; `tick` sees the time since the start before every
// move. For code that sleeps on the clock between steps of real work.
template <class ManualClock, class Work>
void drive_clock_until_done(ManualClock& clock, Work&& work,
                            const std::function<void(typename ManualClock::duration)>& tick = {},
                            typename ManualClock::duration step = {}) {
  std::atomic<bool> done{false};
  const auto start = clock.now();
  std::thread runner([&] {
    work();
    done = true;
  });
  while (!done) {
    if (!clock.wait_for_timers(1, std::chrono::milliseconds(20))) continue;
    const auto next = clock.next_deadline();
    if (!next) continue;
    if (tick) tick(*next - start);
    clock.advance(std::max<typename ManualClock::duration>(*next - clock.now(), step));
  }
  runner.join();
}

}  // namespace quillory_testing
