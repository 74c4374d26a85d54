#pragma once

// The tasks of a recording module that no caller waits for (ends started by a
// failure or a session's end, announcements, watchdogs), owned from open()
// until close(), which cancels those still running.
//
//   LooseTasks tasks;
//   tasks.open(runtime.executor());
//   tasks.spawn(finish(id), "rec-finish");   // may be called from the runtime's own workers
//   tasks.close();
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
//   co_await ends.none_left();    // in finish_all(), before the tasks are closed
//
// Thread-safety: every member may be called from any thread.

#include <cstddef>
#include <mutex>
#include <optional>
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

class LooseTasks {
 public:
  // Tasks from now on start on `executor`.
  void open(boost::asio::any_io_executor executor);
  // Cancels the tasks left; later spawns do nothing until the next open().
  void close();
  // Starts `op` and keeps it; nothing while closed.
  void spawn(boost::asio::awaitable<void> op, std::string_view name);

 private:
  std::mutex mu_;
  std::optional<quillory_base::rt::TaskSet> tasks_;  // guarded by mu_
};

// What a module was installed with, its loose tasks and its ends under way.
template <class Setup>
class Installed {
 public:
  // Makes `setup` the one setup() gives; the tasks start on `executor`.
  void install(Setup setup, boost::asio::any_io_executor executor) {
    tasks_.open(std::move(executor));
    std::lock_guard lock(mu_);
    setup_ = std::move(setup);
  }
  // Cancels the tasks left and forgets the setup.
  void remove() {
    tasks_.close();
    Setup old;
    std::lock_guard lock(mu_);
    std::swap(old, setup_);
  }
  // A copy of the setup (empty before install).
  Setup setup() {
    std::lock_guard lock(mu_);
    return setup_;
  }
  void spawn(boost::asio::awaitable<void> op, std::string_view name) { tasks_.spawn(std::move(op), name); }
  // The module's ends under way; they outlast remove() and install().
  Ends& ends() { return ends_; }

 private:
  std::mutex mu_;
  Setup setup_;  // guarded by mu_
  LooseTasks tasks_;
  Ends ends_;
};

// The one Installed of the module whose install() takes a `Setup` (each
// module has a Setup type of its own), with the two uses its code makes of
// it most: the setup install gave, and a loose task.
template <class Setup>
Installed<Setup>& installed() {
  static Installed<Setup> one;
  return one;
}
template <class Setup>
Setup current_setup() {
  return installed<Setup>().setup();
}
template <class Setup>
void spawn_owned(boost::asio::awaitable<void> op, std::string_view name) {
  installed<Setup>().spawn(std::move(op), name);
}

}  // namespace quillory::recording
