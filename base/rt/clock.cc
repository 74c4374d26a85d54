#include "base/rt/clock.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace quillory_base::rt {
namespace {

class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

namespace internal {

struct ManualTimers {
  using Map = std::multimap<Clock::time_point, std::pair<ManualClock::TimerId, std::function<void()>>>;
  std::mutex mu;  // guards everything below
  std::condition_variable changed;
  Map timers;
  std::map<ManualClock::TimerId, Map::iterator> by_id;
  ManualClock::TimerId next_id = 1;

  // Holds mu.
  bool cancel_locked(ManualClock::TimerId id) {
    auto it = by_id.find(id);
    if (it == by_id.end()) return false;
    timers.erase(it->second);
    by_id.erase(it);
    changed.notify_all();
    return true;
  }
};

std::weak_ptr<ManualTimers> manual_timers(ManualClock& clock) { return clock.timers_; }

bool cancel_manual_timer(const std::weak_ptr<ManualTimers>& timers, std::uint64_t id) {
  auto t = timers.lock();
  if (!t) return false;
  std::lock_guard lock(t->mu);
  return t->cancel_locked(id);
}

}  // namespace internal

ManualClock::ManualClock() : timers_(std::make_shared<internal::ManualTimers>()) {}

ManualClock::~ManualClock() = default;

void ManualClock::advance(duration d) {
  if (d < duration::zero()) return;
  std::vector<std::function<void()>> due;
  {
    // Time moves under the lock so that schedule() either sees the new time
    // or has its timer collected here.
    std::lock_guard lock(timers_->mu);
    due = advance_locked(d);
  }
  for (auto& fn : due) fn();
}

bool ManualClock::advance_to_next_deadline(std::chrono::milliseconds real_limit) {
  std::vector<std::function<void()>> due;
  {
    std::unique_lock lock(timers_->mu);
    if (!timers_->changed.wait_for(lock, real_limit, [&] { return !timers_->timers.empty(); })) return false;
    due = advance_locked(std::max(timers_->timers.begin()->first - now(), duration::zero()));
  }
  for (auto& fn : due) fn();
  return true;
}

std::vector<std::function<void()>> ManualClock::advance_locked(duration d) {
  std::vector<std::function<void()>> due;
  mono_ += d.count();
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d).count();
  const time_point t = now();
  auto& map = timers_->timers;
  while (!map.empty() && map.begin()->first <= t) {
    auto it = map.begin();
    due.push_back(std::move(it->second.second));
    timers_->by_id.erase(it->second.first);
    map.erase(it);
  }
  if (!due.empty()) timers_->changed.notify_all();
  return due;
}

ManualClock::TimerId ManualClock::schedule(time_point deadline, std::function<void()> fn) {
  {
    std::lock_guard lock(timers_->mu);
    if (deadline > now()) {
      const TimerId id = timers_->next_id++;
      timers_->by_id[id] = timers_->timers.emplace(deadline, std::make_pair(id, std::move(fn)));
      timers_->changed.notify_all();
      return id;
    }
  }
  fn();
  return 0;
}

bool ManualClock::cancel(TimerId id) {
  std::lock_guard lock(timers_->mu);
  return timers_->cancel_locked(id);
}

std::size_t ManualClock::pending_timers() const {
  std::lock_guard lock(timers_->mu);
  return timers_->timers.size();
}

std::optional<Clock::time_point> ManualClock::next_deadline() const {
  std::lock_guard lock(timers_->mu);
  if (timers_->timers.empty()) return std::nullopt;
  return timers_->timers.begin()->first;
}

bool ManualClock::wait_for_timers(std::size_t n, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(timers_->mu);
  return timers_->changed.wait_for(lock, real_limit, [&] { return timers_->timers.size() >= n; });
}

}  // namespace quillory_base::rt
