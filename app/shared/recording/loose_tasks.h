#pragma once

// The tasks of a recording module that no caller waits for (ends started by a
// failure or a session's end, announcements, watchdogs), owned by the
// module's object until its stop, which cancels those still running and
// waits for them.
//
//   LooseTasks tasks(runtime.executor());       // a member of the module's object
//   tasks.spawn(finish(id), "rec-finish");      // may be called from the runtime's own workers
//   co_await tasks.stop();                      // at the app's stop
//
// A task spawned from one of the runtime's workers runs at once up to its
// first wait, on the calling thread: spawn() starts it without holding its
// lock, so the task may call back into its module (and into spawn()).
//
// The ends of recordings under way are counted apart from the tasks, by
// whoever runs them (a loose task, a stop command, finish_all), so that the
// quit can wait for an end that a session's close started before it:
//
//   auto ending = ends.begin();   // first thing in finish()
//   co_await ends.none_left();    // in finish_all(), before the tasks are stopped
//
// Thread-safety: every member may be called from any thread.

#include <cstddef>
#include <mutex>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/rt/sync.h"
#include "base/rt/task_set.h"

namespace quillory::recording {

// The number of recording ends under way.
class Ends {
 public:
  // Counts one end while it lives.
  class Guard {
   public:
    explicit Guard(Ends* ends) : ends_(ends) {}
    Guard(Guard&& other) noexcept : ends_(std::exchange(other.ends_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (ends_ != nullptr) ends_->count_.modify([](std::size_t& n) { --n; });
    }

   private:
    Ends* ends_;
  };

  Ends() : count_(quillory_base::rt::Watch<std::size_t>::make(0).first) {}
  Ends(const Ends&) = delete;
  Ends& operator=(const Ends&) = delete;

  // An end starts; it is counted until the guard goes (also when its task is
  // cancelled). The Ends must outlive the guard.
  [[nodiscard]] Guard begin() {
    count_.modify([](std::size_t& n) { ++n; });
    return Guard(this);
  }
  // Completes once no end is under way; at once when none is.
  boost::asio::awaitable<void> none_left() {
    auto seen = count_.subscribe();
    while (seen.borrow_and_update() != 0) (void)co_await seen.changed();
  }

 private:
  quillory_base::rt::WatchSender<std::size_t> count_;
};

// The tasks themselves: a task set shared by threads, started without its lock.
class LooseTasks {
 public:
  // Tasks start on `executor`.
  explicit LooseTasks(boost::asio::any_io_executor executor) : executor_(executor), tasks_(std::move(executor)) {}
  LooseTasks(const LooseTasks&) = delete;
  LooseTasks& operator=(const LooseTasks&) = delete;
  // Whatever is left is cancelled; see stop().
  ~LooseTasks() = default;

  // Starts `op` and keeps it; nothing once stop() began.
  void spawn(boost::asio::awaitable<void> op, std::string_view name);
  // Cancels the tasks left and waits until each has unwound; later spawns do
  // nothing. The owner calls it before it goes while the runtime runs, so
  // that no task outlives what it refers to.
  boost::asio::awaitable<void> stop();

 private:
  const boost::asio::any_io_executor executor_;
  std::mutex mu_;
  bool stopped_ = false;                              // guarded by mu_
  quillory_base::rt::TaskSet tasks_;  // guarded by mu_
};

}  // namespace quillory::recording
