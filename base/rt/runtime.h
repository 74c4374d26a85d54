#pragma once

// The process's async runtime: one io_context run by a pool of worker threads,
// plus a pool of threads for blocking calls (file I/O, child processes, slow
// library calls) so they never stall the workers.
//
//   rt::Runtime runtime({.worker_threads = 4});
//   auto task = rt::spawn(runtime, serve(), "serve");
//   int n = runtime.block_on(count_files(dir));   // from main() or a test
//
//   // inside a task (name the lambda first: see rt.h on closures in co_await):
//   auto job = [path] { return read_file(path); };
//   std::string text = co_await rt::spawn_blocking(std::move(job));
//
// Destroying the Runtime cancels every task still running on it, gives them
// kShutdownGrace to unwind, then stops the workers and joins all threads.
// Lock check: when rt::lock_check_enabled() as the Runtime starts, each worker
// runs its handlers one at a time and reports a CountedMutex its thread still
// holds after a handler (counted_mutex.h); otherwise workers run plain.
// Thread-safety: every member may be called from any thread, except that the
// destructor and block_on() must not run on one of the runtime's own threads.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/rt/task.h"

namespace boost::asio {
class io_context;
}

namespace quillory_base::rt {

struct RuntimeOptions {
  // Worker threads running tasks; 0 means one per hardware thread. 1 is fine.
  std::size_t worker_threads = 0;
  // Threads for spawn_blocking().
  std::size_t blocking_threads = 4;
  // Prefix of the OS thread names ("<name>-w0", "<name>-b0", …), at most 8 characters kept.
  std::string name = "rt";
};

class Runtime {
 public:
  // How long the destructor lets cancelled tasks unwind before stopping the
  // workers regardless; long enough for sockets to close, short enough that
  // a program never hangs on exit.
  static constexpr std::chrono::seconds kShutdownGrace{2};

  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Executor of the worker pool (not a strand): for spawn() and I/O objects.
  boost::asio::any_io_executor executor() const;
  // The io_context itself, for I/O objects that want it.
  boost::asio::io_context& io_context();

  std::size_t worker_count() const;

  // Runs `op` as a task and blocks the calling thread until it ends. Returns
  // its value; rethrows an exception that escaped it.
  template <class T>
  T block_on(boost::asio::awaitable<T> op) {
    return spawn(*this, std::move(op), "block_on").block();
  }

 private:
  friend boost::asio::any_io_executor internal::runtime_executor(Runtime& rt);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True on a worker thread of a Runtime (not on its blocking pool, not on
// any other thread).
bool on_runtime_worker();

// The worker check: a call that may block for long (a child process, a
// probe) says so with assert_off_runtime_worker(), and when the check is on
// and the caller is a runtime worker, the program reports `what` and aborts:
// such a call would stall every task of that worker. On by default in builds
// without NDEBUG; test programs turn it on for every build.
bool worker_check_enabled();
void set_worker_check(bool on);
void assert_off_runtime_worker(std::string_view what);

namespace internal {
// Runs `fn` on the blocking pool that belongs to the current task's
// execution context (a Runtime's, or a default one made on first use) and
// completes when it has returned. Not cancellable: `fn` may refer to the
// awaiting frame, so the frame waits for it.
boost::asio::awaitable<void> run_blocking(std::function<void()> fn);
}  // namespace internal

// Runs `fn()` on the blocking pool and returns its result. An exception thrown
// by `fn` is rethrown in the awaiting task. Cancelling the awaiting task does
// not interrupt `fn`: the task waits for it and then sees the cancellation at
// its next co_await.
template <class F>
  requires(!std::is_void_v<std::invoke_result_t<F>>)
boost::asio::awaitable<std::invoke_result_t<F>> spawn_blocking(F fn) {
  std::exception_ptr error;
  std::optional<std::invoke_result_t<F>> out;
  std::function<void()> job = [&] {
    try {
      out.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }
  };
  co_await internal::run_blocking(std::move(job));
  if (error) std::rethrow_exception(error);
  co_return std::move(*out);
}

template <class F>
  requires(std::is_void_v<std::invoke_result_t<F>>)
boost::asio::awaitable<void> spawn_blocking(F fn) {
  std::exception_ptr error;
  std::function<void()> job = [&] {
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
  };
  co_await internal::run_blocking(std::move(job));
  if (error) std::rethrow_exception(error);
}

}  // namespace quillory_base::rt
