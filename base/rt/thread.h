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

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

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

// Sets the calling thread's OS name (cut to Thread::kMaxNameLength bytes).
void set_current_thread_name(std::string_view name);

}  // namespace quillory_base::rt
