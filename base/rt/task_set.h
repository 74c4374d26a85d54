#pragma once

// A set of owned tasks that end together: dropping the set cancels every task
// still in it. For a group of tasks that share one lifetime (the tasks of a
// connection, a relay and its clients) where each one is not waited for.
//
//   rt::TaskSet tasks(runtime.executor());
//   tasks.spawn(pump(std::move(socket)), "pump");
//   tasks.reap();          // forgets the tasks that have ended
//   // ~TaskSet: every remaining task is cancelled
//
// Cancellation is asynchronous, as for Task: the tasks unwind on their own
// strands soon after the set is gone. Drop the set before the Runtime.
// Thread-safety: one owner; not to be used by two threads at once.

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/rt/task.h"

namespace quillory_base::rt {

class TaskSet {
 public:
  explicit TaskSet(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&&) noexcept = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() = default;  // each Task cancels itself

  // Starts `op` on the set's executor and keeps it in the set.
  void spawn(boost::asio::awaitable<void> op, std::string_view name) {
    tasks_.push_back(rt::spawn(ex_, std::move(op), name));
  }

  // Keeps a task started elsewhere (on any executor) with the others.
  void adopt(Task<void> task) { tasks_.push_back(std::move(task)); }

  // Drops the tasks that have ended; returns how many.
  std::size_t reap() {
    const std::size_t before = tasks_.size();
    std::erase_if(tasks_, [](const Task<void>& t) { return t.is_finished(); });
    return before - tasks_.size();
  }

  // Tasks held (ended ones included until the next reap()).
  std::size_t size() const { return tasks_.size(); }

  const boost::asio::any_io_executor& executor() const { return ex_; }

 private:
  boost::asio::any_io_executor ex_;
  std::vector<Task<void>> tasks_;
};

}  // namespace quillory_base::rt
