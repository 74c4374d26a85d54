#include "app/shared/recording/loose_tasks.h"

#include <utility>

namespace quillory::recording {

namespace rt = quillory_base::rt;

void LooseTasks::spawn(boost::asio::awaitable<void> op, std::string_view name) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  // Started outside the lock: see the header.
  auto task = rt::spawn(executor_, std::move(op), name);
  std::lock_guard lock(mu_);
  if (stopped_) return;  // stopped meanwhile: the task goes with `task`, after the lock
  tasks_.reap();
  tasks_.adopt(std::move(task));
}

boost::asio::awaitable<void> LooseTasks::stop() {
  rt::TaskSet left(executor_);
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    std::swap(left, tasks_);
  }
  co_await left.stop();
}

}  // namespace quillory::recording
