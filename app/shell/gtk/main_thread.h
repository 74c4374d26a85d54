#pragma once

// Work for the GTK main thread, posted from any thread. GTK and WebKit are
// touched on the main thread only; other threads post a job here and, with
// call(), wait for its answer.
//
//   auto visible = app.main_thread()->call([&] { return app.is_visible("main"); });
//   if (!visible) …  // ShellError::LoopEnded: the event loop is gone
//
// Thread-safety: post() and call() from any thread; close() on the main
// thread. Jobs run in the order they were posted. Lock: mu_ is never held
// while a job runs.

#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>

#include "app/shell/gtk/shell_error.h"

namespace quillory::shell {

class MainThread {
 public:
  // Binds to the calling thread, which must be the one that runs the GTK loop.
  MainThread();
  ~MainThread();
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  bool on_main_thread() const { return std::this_thread::get_id() == owner_; }

  // Queues `job` for the main thread. Returns false, dropping the job, once
  // the loop has ended.
  bool post(std::move_only_function<void()> job);

  // Runs `f` on the main thread and returns its result; runs it at once when
  // called on the main thread. ShellError::LoopEnded when the loop ended
  // before the job ran. Never call from the main thread while holding a lock
  // that a job takes.
  template <class F>
  auto call(F f) -> std::expected<std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate,
                                                     std::invoke_result_t<F&>>,
                                  ShellError>;

  // Main thread, when the loop ends: drops pending jobs (their callers get
  // LoopEnded) and refuses new ones.
  void close();

 private:
  static int dispatch(void* self);
  void run_pending();

  std::thread::id owner_;
  std::mutex mu_;
  std::deque<std::move_only_function<void()>> jobs_;  // guarded by mu_
  bool closed_ = false;                              // guarded by mu_
  unsigned source_ = 0;                              // guarded by mu_; the idle source that drains jobs_
};

template <class F>
auto MainThread::call(F f) -> std::expected<std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>,
                                                               std::monostate, std::invoke_result_t<F&>>,
                                            ShellError> {
  using R = std::invoke_result_t<F&>;
  using V = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto invoke = [&f]() -> V {
    if constexpr (std::is_void_v<R>) {
      f();
      return {};
    } else {
      return f();
    }
  };
  if (on_main_thread()) return invoke();

  // Answers the caller exactly once: with the value, or with nothing when the
  // job is dropped unrun.
  struct Reply {
    std::promise<std::optional<V>> promise;
    bool answered = false;
    Reply() = default;
    Reply(Reply&& o) noexcept : promise(std::move(o.promise)), answered(o.answered) { o.answered = true; }
    ~Reply() {
      if (!answered) promise.set_value(std::nullopt);
    }
  };
  Reply reply;
  auto answer = reply.promise.get_future();
  post([reply = std::move(reply), &invoke]() mutable {
    reply.promise.set_value(invoke());
    reply.answered = true;
  });
  std::optional<V> got = answer.get();
  if (!got) return std::unexpected(ShellError::LoopEnded);
  return std::move(*got);
}

}  // namespace quillory::shell
