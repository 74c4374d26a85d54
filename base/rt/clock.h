#pragma once

// Time for everything timer-driven in the tree comes from an injected Clock, so
// tests drive retransmit, re-key, heartbeat and mapping timers without sleeping.
//
//   rt::ManualClock clock;
//   Rekeyer r(clock);                         // sleeps with rt::sleep_for(clock, …)
//   clock.wait_for_timers(1);                 // r is asleep now
//   clock.advance(std::chrono::milliseconds(4900));   // wakes sleepers now due
//
// Thread-safety: every Clock may be read from any thread; ManualClock may be
// advanced from any thread (typically the test's).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quillory_base::rt {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Monotonic time, for intervals and deadlines.
  virtual time_point now() const = 0;
  // Wall-clock time, for timestamps that leave the process.
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

// The process's real clock.
Clock& system_clock();

class ManualClock;

namespace internal {
// The timer table of a ManualClock. It lives apart from the clock so that a
// sleeper cancelled after the clock is gone (a test's local clock, a task
// still unwinding) can drop its timer safely. For base/rt/time.cc.
struct ManualTimers;
std::weak_ptr<ManualTimers> manual_timers(ManualClock& clock);
// Drops timer `id` if the table still exists and the timer has not fired.
bool cancel_manual_timer(const std::weak_ptr<ManualTimers>& timers, std::uint64_t id);
}  // namespace internal

// A clock that moves only when told to. Starts at an arbitrary fixed point.
// Sleeps on it (base/rt/time.h) register timers here; advance() fires those
// that are due, in deadline order.
class ManualClock final : public Clock {
 public:
  using TimerId = std::uint64_t;

  ManualClock();
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  time_point now() const override { return time_point(duration(mono_.load())); }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(wall_.load()));
  }

  // Moves both clocks forward by `d` (negative is ignored) in one step, then
  // runs the callbacks of every timer now due. A task woken here that sleeps
  // again sees the new time: step in smaller increments to see each tick of a
  // periodic loop.
  void advance(duration d);

  // Blocks until a timer is pending (or `real_limit` of real time has
  // passed: then returns false), then moves the clocks to the earliest pending
  // deadline and runs every timer due, as advance() does. The wait and the
  // step are one: a timer the code under test drops and sets again meanwhile
  // is never stepped past nor missed.
  bool advance_to_next_deadline(std::chrono::milliseconds real_limit = std::chrono::seconds(10));

  // Runs `fn` (on the advancing thread, without locks held) once now() >=
  // `deadline`; at once, on this thread, if that is already so (then returns 0).
  // `fn` must be short and must not call back into this clock.
  TimerId schedule(time_point deadline, std::function<void()> fn);

  // Drops a timer that has not fired. Returns false if it already fired or is unknown.
  bool cancel(TimerId id);

  // Timers registered and not yet fired.
  std::size_t pending_timers() const;

  // The earliest pending deadline, if any.
  std::optional<time_point> next_deadline() const;

  // Blocks the calling thread until at least `n` timers are pending or
  // `real_limit` of real time has passed; returns whether they are. For tests:
  // lets the code under test reach its sleep before advance().
  bool wait_for_timers(std::size_t n, std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;

 private:
  std::atomic<duration::rep> mono_{std::chrono::duration_cast<duration>(std::chrono::hours(1000)).count()};
  std::atomic<std::chrono::system_clock::duration::rep> wall_{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(1'700'000'000))
          .count()};

  // Moves both clocks by `d` and takes the callbacks now due. Holds the
  // timers' lock.
  std::vector<std::function<void()>> advance_locked(duration d);

  std::shared_ptr<internal::ManualTimers> timers_;

  friend std::weak_ptr<internal::ManualTimers> internal::manual_timers(ManualClock& clock);
};

}  // namespace quillory_base::rt
