#pragma once

// A set of owned tasks that end together: dropping the set cancels every task
// still in it. For a group of tasks that share one lifetime (the tasks of a
// connection, a relay and its clients, the tasks of a feature).
//
//   rt::TaskSet tasks(runtime.executor());
//   tasks.spawn(pump(std::move(socket)), "pump");
//   tasks.reap();          // forgets the tasks that have ended
//   co_await tasks.stop(); // an owner's stop: cancels them and waits until each has ended
//   // ~TaskSet: every remaining task is cancelled
//
// Cancellation is asynchronous, as for Task: dropped, the tasks unwind on
// their own strands soon after the set is gone, so an owner whose tasks refer
// to it stops the set first (stop() on the runtime, stop_and_wait() from
// another thread). Drop the set before the Runtime.
// Thread-safety: one owner; not to be used by two threads at once (an owner
// shared by threads keeps the set under its lock and moves it out to stop it).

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

  // Cancels every task and completes once each has ended; the set is empty
  // from the first step, so tasks spawned meanwhile are not waited for.
  boost::asio::awaitable<void> stop() {
    std::vector<Task<void>> tasks = std::exchange(tasks_, {});
    for (auto& t : tasks) t.cancel();
    for (auto& t : tasks) (void)co_await t.join();
  }

  // The same, blocking the calling thread: for an owner that stops on the
  // main thread or in a destructor. Never on a runtime thread; the runtime
  // must still run its tasks (as until the end of its own destructor).
  void stop_and_wait() {
    std::vector<Task<void>> tasks = std::exchange(tasks_, {});
    for (auto& t : tasks) t.cancel();
    for (auto& t : tasks) t.wait();
  }

  const boost::asio::any_io_executor& executor() const { return ex_; }

 private:
  boost::asio::any_io_executor ex_;
  std::vector<Task<void>> tasks_;
};

}  // namespace quillory_base::rt
