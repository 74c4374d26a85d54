#include "app/shared/recording/loose_tasks.h"

#include <utility>

namespace quillory::recording {

namespace rt = quillory_base::rt;

void LooseTasks::open(boost::asio::any_io_executor executor) {
  std::optional<rt::TaskSet> old;
  std::lock_guard lock(mu_);
  old.swap(tasks_);
  tasks_.emplace(std::move(executor));
}

void LooseTasks::close() {
  std::optional<rt::TaskSet> old;  // cancelled here, outside the lock
  std::lock_guard lock(mu_);
  old.swap(tasks_);
}

void LooseTasks::spawn(boost::asio::awaitable<void> op, std::string_view name) {
  boost::asio::any_io_executor executor;
  {
    std::lock_guard lock(mu_);
    if (!tasks_) return;
    executor = tasks_->executor();
  }
  // Started outside the lock: see the header.
  auto task = rt::spawn(executor, std::move(op), name);
  std::lock_guard lock(mu_);
  if (!tasks_) return;  // closed meanwhile: the task goes with `task`, after the lock
  tasks_->reap();
  tasks_->adopt(std::move(task));
}

}  // namespace quillory::recording
