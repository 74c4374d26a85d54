#include "core/terminal/internal/grace.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace quillory_core::terminal::internal {

namespace rt = quillory_base::rt;

namespace {

// Shared with a ManualClock timer, which may fire after the waiter has left.
struct Fired {
  std::mutex mu;  // guards `done`
  std::condition_variable_any cv;
  bool done = false;
};

}  // namespace

bool wait_until_or_stop(rt::Clock& clock, rt::Clock::time_point deadline, std::stop_token stop) {
  auto fired = std::make_shared<Fired>();
  std::unique_lock lock(fired->mu);
  if (auto* manual = dynamic_cast<rt::ManualClock*>(&clock)) {
    lock.unlock();  // schedule() runs the callback at once when the deadline has passed
    manual->schedule(deadline, [fired] {
      std::lock_guard fired_lock(fired->mu);
      fired->done = true;
      fired->cv.notify_all();
    });
    lock.lock();
    return fired->cv.wait(lock, stop, [&] { return fired->done; });
  }
  // Any other clock runs at the pace of real time.
  const auto real_deadline = std::chrono::steady_clock::now() + (deadline - clock.now());
  fired->cv.wait_until(lock, stop, real_deadline, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace quillory_core::terminal::internal
