#pragma once

// A TaskSet that several threads share, for an owner that stops: tasks are
// kept until the owner's stop, which cancels those still running and waits
// until each has ended; nothing is kept after it.
//
//   rt::SharedTaskSet tasks(runtime.executor());   // a member of the owner, its last
//   tasks.spawn(announce(id), "rec-announce");     // from any thread, the runtime's own included
//   tasks.adopt(rt::spawn(other_executor, tick(), "ticker"));
//   co_await tasks.stop();                         // the owner's stop, on the runtime
//   tasks.stop_and_wait();                         // or from the main thread or a destructor
//
// A task spawned from one of the runtime's workers runs at once up to its
// first wait, on the calling thread: spawn() starts it without holding the
// set's lock, so the task may call back into its owner (and into spawn()).
// A task handed over after the stop began is dropped, which cancels it.
//
// Thread-safety: every member may be called from any thread; stop_and_wait()
// never on one of the runtime's threads.

#include <mutex>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/rt/task.h"
#include "base/rt/task_set.h"

namespace quillory_base::rt {

class SharedTaskSet {
 public:
  // spawn() starts its tasks on `executor`.
  explicit SharedTaskSet(boost::asio::any_io_executor executor) : executor_(executor), tasks_(std::move(executor)) {}
  SharedTaskSet(const SharedTaskSet&) = delete;
  SharedTaskSet& operator=(const SharedTaskSet&) = delete;
  // Whatever is left is cancelled, as by a TaskSet; see stop().
  ~SharedTaskSet() = default;

  // Starts `op` and keeps it; nothing once the stop began.
  void spawn(boost::asio::awaitable<void> op, std::string_view name);
  // Keeps a task started elsewhere; false, and the task cancelled, once the
  // stop began.
  bool adopt(Task<void> task);
  // Whether the stop began.
  bool stopped() const;

  // Cancels the tasks held and completes once each has ended; later spawns
  // and adoptions keep nothing.
  boost::asio::awaitable<void> stop();
  // The same, blocking the calling thread.
  void stop_and_wait();

  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  TaskSet take();

  const boost::asio::any_io_executor executor_;
  mutable std::mutex mu_;  // a leaf lock
  bool stopped_ = false;   // guarded by mu_
  TaskSet tasks_;          // guarded by mu_; ended ones are dropped at the next adoption
};

}  // namespace quillory_base::rt
