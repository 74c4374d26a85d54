#pragma once

// A named OS thread that is joined when its owner drops it.
//
//   rt::Thread capture("capture", [&](std::stop_token stop) {
//     while (!stop.stop_requested()) grab_frame();
//   });
//   // ~Thread: requests stop, then joins.
//
// The name (at most 15 bytes are kept, the OS limit) shows in ps, top and
// debuggers. A function that takes no std::stop_token is simply joined.
// Thread-safety: a Thread object belongs to one owner; request_stop() may be
// called from any thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillory_base::rt {

class Thread {
 public:
  // Longest name the OS keeps, without the terminating NUL.
  static constexpr std::size_t kMaxNameLength = 15;

  Thread() = default;
  // Starts `fn` on a new thread named `name`. `fn` is invoked with a
  // std::stop_token if it accepts one.
  template <class F>
  Thread(std::string_view name, F&& fn) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      start(std::string(name), std::function<void(std::stop_token)>(std::forward<F>(fn)));
    } else {
      start(std::string(name), std::function<void(std::stop_token)>(
                                   [f = std::forward<F>(fn)](std::stop_token) mutable { f(); }));
    }
  }
  Thread(Thread&&) noexcept = default;
  // Stops and joins the current thread first.
  Thread& operator=(Thread&& other) noexcept;
  // Requests stop and joins. Must not be destroyed from its own thread.
  ~Thread();

  bool joinable() const { return thread_.joinable(); }
  void request_stop() { thread_.request_stop(); }
  // Waits for the thread to end. No-op if it is not joinable.
  void join();
  const std::string& name() const { return name_; }

 private:
  void start(std::string name, std::function<void(std::stop_token)> fn);
  void join_now();
  std::string name_;
  std::jthread thread_;
};

// Threads started and owned together, for work that comes and goes (a thread
// per child to reap, per stream to receive):
//
//   rt::ThreadSet threads;
//   threads.start("reap-ffmpeg", [child](std::stop_token stop) { … });
//   // ~ThreadSet: requests stop on every thread, then joins them all.
//
// Each thread runs until its function returns (or throws; see Thread);
// ended threads are joined and forgotten when the next one starts, so the
// set holds only what still runs. start() and running() may be called from
// any thread, not while the destructor runs, and not from a thread of the set
// while it is being destroyed.
class ThreadSet {
 public:
  ThreadSet();
  ~ThreadSet();
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Starts `fn` on a new thread named `name`, with a std::stop_token if it
  // takes one. `fn` must be copyable (it is kept in a std::function). Throws
  // std::system_error, as std::thread does, when no thread can be started.
  template <class F>
  void start(std::string_view name, F&& fn) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      add(std::string(name), std::function<void(std::stop_token)>(std::forward<F>(fn)));
    } else {
      add(std::string(name),
          std::function<void(std::stop_token)>([f = std::forward<F>(fn)](std::stop_token) mutable { f(); }));
    }
  }
  // Threads whose function has not returned yet.
  std::size_t running() const;
  // Requests stop on every thread started so far and waits for them all, as
  // the destructor does, for an owner that ends its threads before it goes
  // (off a thread the wait must not block). The set stays usable: threads
  // started meanwhile are not waited for.
  void stop_and_join();

 private:
  struct Member;
  void add(std::string name, std::function<void(std::stop_token)> fn);
  mutable std::mutex mu_;  // guards members_
  std::vector<std::unique_ptr<Member>> members_;
};

// Sets the calling thread's OS name (cut to Thread::kMaxNameLength bytes).
void set_current_thread_name(std::string_view name);

}  // namespace quillory_base::rt
