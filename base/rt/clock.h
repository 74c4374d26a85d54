#pragma once

// Time for everything timer-driven in the tree comes from an injected Clock, so
// tests drive retransmit, re-key, heartbeat and mapping timers without sleeping.
//
//   rt::ManualClock clock;
//   Rekeyer r(clock);
//   clock.advance(std::chrono::milliseconds(4900));
//
// Thread-safety: every Clock may be read from any thread.

#include <atomic>
#include <chrono>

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

// A clock that moves only when told to. Starts at an arbitrary fixed point.
class ManualClock final : public Clock {
 public:
  time_point now() const override { return time_point(duration(mono_.load())); }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(wall_.load()));
  }
  void advance(duration d) {
    mono_ += d.count();
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d).count();
  }

 private:
  std::atomic<duration::rep> mono_{std::chrono::duration_cast<duration>(std::chrono::hours(1000)).count()};
  std::atomic<std::chrono::system_clock::duration::rep> wall_{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(1'700'000'000))
          .count()};
};

}  // namespace quillory_base::rt
