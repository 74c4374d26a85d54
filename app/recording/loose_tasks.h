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
// Thread-safety: every member may be called from any thread.

#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/rt/task_set.h"

namespace quillory::recording {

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

// What a module was installed with, and its loose tasks.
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

 private:
  std::mutex mu_;
  Setup setup_;  // guarded by mu_
  LooseTasks tasks_;
};

}  // namespace quillory::recording
