#include "base/rt/shared_task_set.h"

#include <utility>

namespace quillory_base::rt {

void SharedTaskSet::spawn(boost::asio::awaitable<void> op, std::string_view name) {
  if (stopped()) return;
  // Started outside the lock: see the header.
  (void)adopt(rt::spawn(executor_, std::move(op), name));
}

bool SharedTaskSet::adopt(Task<void> task) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;  // `task` goes after the lock, cancelled
  tasks_.reap();
  tasks_.adopt(std::move(task));
  return true;
}

bool SharedTaskSet::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

TaskSet SharedTaskSet::take() {
  TaskSet left(executor_);
  std::lock_guard lock(mu_);
  stopped_ = true;
  std::swap(left, tasks_);
  return left;
}

boost::asio::awaitable<void> SharedTaskSet::stop() {
  TaskSet left = take();
  co_await left.stop();
}

void SharedTaskSet::stop_and_wait() { take().stop_and_wait(); }

}  // namespace quillory_base::rt
