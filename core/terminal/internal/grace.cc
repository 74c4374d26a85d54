#include "core/terminal/internal/grace.h"

#include <condition_variable>
#include <mutex>
#include "base/short_names.h"

namespace quillory_core::terminal::internal {

// Shared with a ManualClock timer, which may fire after the waiter has left
// or never, when the clock goes first.
struct Grace::Fired {
  std::mutex mu;  // guards `done`
  std::condition_variable_any cv;
  bool done = false;
};

Grace Grace::start(rt::Clock& clock, rt::Clock::time_point deadline) {
  Grace grace;
  grace.fired_ = std::make_shared<Fired>();
  if (auto* manual = dynamic_cast<rt::ManualClock*>(&clock)) {
    // schedule() runs the callback at once when the deadline has passed.
    manual->schedule(deadline, [fired = grace.fired_] {
      std::lock_guard lock(fired->mu);
      fired->done = true;
      fired->cv.notify_all();
    });
    return grace;
  }
  // Any other clock runs at the pace of real time.
  grace.real_deadline_ = std::chrono::steady_clock::now() + (deadline - clock.now());
  return grace;
}

bool Grace::wait(std::stop_token stop) const {
  std::unique_lock lock(fired_->mu);
  if (!real_deadline_) return fired_->cv.wait(lock, stop, [&] { return fired_->done; });
  fired_->cv.wait_until(lock, stop, *real_deadline_, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace quillory_core::terminal::internal
