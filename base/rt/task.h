#pragma once

// Owned coroutine tasks. spawn() starts an awaitable on a runtime (or any
// executor) and returns the Task that owns it: destroying the Task cancels the
// coroutine, which wakes with operation_aborted wherever it waits (channels,
// notify, semaphores, sleeps, pipes, sockets) and unwinds. detach() lets it run
// free; join() awaits its result.
//
//   rt::Task<int> t = rt::spawn(runtime, compute(), "compute");
//   auto r = co_await t.join();            // std::expected<int, rt::TaskError>
//   rt::spawn(runtime, serve(std::move(conn)), "serve").detach();
//
// Each task runs on its own strand, so one task's code never runs on two
// threads at once; tasks run in parallel with each other. An exception that
// escapes a task is caught at the task boundary and logged ("task: <name>
// ended by an uncaught exception: …"); its join() then gives
// TaskError::Panicked. A task that ends by operation_aborted counts as
// Cancelled and is not logged as an error.
// Cancellation is asynchronous: ~Task and cancel() return at once, the
// coroutine unwinds on its own strand soon after. Once cancelled, every further
// co_await in that task throws operation_aborted.
// Lifetime: drop (or detach) every Task before the Runtime it runs on; a
// coroutine must not refer to objects that die before it has unwound (after
// ~Task it may still be unwinding; use stop() to wait for that).
// Thread-safety: a Task object belongs to one owner; spawn() and the Task's
// members may be called from any thread.

// Set for the whole build (CMakeLists.txt says why); a unit compiled without
// it would free frames that others allocated differently.
#if !defined(BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING)
#error "coroutine frames must not use Asio's per-thread recycling (define BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING)"
#endif

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/rt/internal/waiter.h"

namespace quillory_base::rt {

class Runtime;

enum class TaskError : std::uint8_t {
  Cancelled,  // cancelled before it finished
  Panicked,   // an exception escaped it (logged at the boundary)
  Taken,      // the result was already taken by an earlier join()
};

// Fixed texts for TaskError.
const char* to_string(TaskError e);

namespace internal {

// The part of a task's shared state that does not depend on its result type.
struct TaskStateBase {
  virtual ~TaskStateBase() = default;
  std::string name;
  // Guards every member below.
  std::mutex mu;
  bool finished = false;
  bool cancel_requested = false;
  bool result_taken = false;
  std::optional<TaskError> error;  // set when finished without a result
  std::exception_ptr exception;    // what escaped, for block_on
  WaitQueue joiners;
  // Strand and cancellation signal; touched only by task.cc.
  std::shared_ptr<void> control;
};

template <class T>
struct TaskState final : TaskStateBase {
  std::optional<T> result;  // guarded by mu
};
template <>
struct TaskState<void> final : TaskStateBase {};

// Starts `body` on a new strand of `ex` (of its inner executor if `ex` is a strand).
void start_task(const boost::asio::any_io_executor& ex, std::shared_ptr<TaskStateBase> state,
                boost::asio::awaitable<void> body);
void cancel_task(TaskStateBase& state);
boost::asio::awaitable<void> wait_finished(std::shared_ptr<TaskStateBase> state);
// Blocks the calling thread until the task finished. Never call on a runtime thread.
void block_until_finished(TaskStateBase& state);
boost::asio::any_io_executor runtime_executor(Runtime& rt);

// Separate overloads rather than `if constexpr` in one coroutine body, the
// shape g++ 12 is known to compile correctly.
template <class T>
  requires(!std::is_void_v<T>)
boost::asio::awaitable<void> run_and_store(boost::asio::awaitable<T> op, std::shared_ptr<TaskState<T>> state) {
  T value = co_await std::move(op);
  std::lock_guard lock(state->mu);
  state->result.emplace(std::move(value));
}
inline boost::asio::awaitable<void> run_and_store(boost::asio::awaitable<void> op, std::shared_ptr<TaskState<void>>) {
  co_await std::move(op);
}

// Takes the outcome of a finished task. Caller holds no lock.
template <class T>
std::expected<T, TaskError> take_outcome(TaskState<T>& state) {
  std::lock_guard lock(state.mu);
  if (state.error) return std::unexpected(*state.error);
  if (state.result_taken) return std::unexpected(TaskError::Taken);
  state.result_taken = true;
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*state.result);
  }
}

}  // namespace internal

template <class T = void>
class [[nodiscard]] Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  // Cancels the task unless it was detached or has finished.
  ~Task() { reset(); }

  // False for a default-constructed, moved-from or detached Task.
  explicit operator bool() const { return state_ != nullptr; }

  // Lets the task run to its end on its own; this Task becomes empty.
  void detach() { state_.reset(); }

  // Requests cancellation and keeps ownership (join() still works). Idempotent.
  void cancel() {
    if (state_) internal::cancel_task(*state_);
  }

  // True once the coroutine has ended (returned, thrown or unwound).
  bool is_finished() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return state_->finished;
  }

  // Awaits the end of the task and hands out its result once: the value, or
  // Cancelled / Panicked, or Taken on a later call. The awaiting task itself
  // stays cancellable while it waits. Precondition: *this is not empty.
  boost::asio::awaitable<std::expected<T, TaskError>> join() {
    auto state = state_;
    co_await internal::wait_finished(state);
    co_return internal::take_outcome(*state);
  }

  // cancel() then join(): for owners that stop a task and must know it ended.
  boost::asio::awaitable<std::expected<T, TaskError>> stop() {
    cancel();
    return join();
  }

  // Blocks the calling thread until the task has ended, however it ended;
  // nothing for an empty Task. Never on a runtime thread.
  void wait() const {
    if (state_) internal::block_until_finished(*state_);
  }

  // Blocks the calling thread until the task ends and returns its result;
  // rethrows the exception that escaped it. For main() and tests; never call
  // on a runtime thread.
  T block() {
    auto state = state_;
    internal::block_until_finished(*state);
    if (state->exception) std::rethrow_exception(state->exception);
    auto out = internal::take_outcome(*state);
    if (!out) throw std::runtime_error(std::string("task: ") + to_string(out.error()));
    if constexpr (!std::is_void_v<T>) return std::move(*out);
  }

 private:
  template <class U>
  friend Task<U> spawn(const boost::asio::any_io_executor&, boost::asio::awaitable<U>, std::string_view);

  explicit Task(std::shared_ptr<internal::TaskState<T>> state) : state_(std::move(state)) {}

  void reset() {
    if (state_) internal::cancel_task(*state_);
    state_.reset();
  }

  std::shared_ptr<internal::TaskState<T>> state_;
};

// Starts `op` on `ex` and returns its owning Task. `name` is used in logs.
// `op` must not refer to objects that die before it ends (pass by value).
template <class T>
Task<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> op, std::string_view name = {}) {
  auto state = std::make_shared<internal::TaskState<T>>();
  state->name = name.empty() ? std::string("unnamed") : std::string(name);
  auto body = internal::run_and_store(std::move(op), state);
  internal::start_task(ex, state, std::move(body));
  return Task<T>(std::move(state));
}

// Starts `op` on the runtime's worker pool.
template <class T>
Task<T> spawn(Runtime& rt, boost::asio::awaitable<T> op, std::string_view name = {}) {
  return spawn(internal::runtime_executor(rt), std::move(op), name);
}

}  // namespace quillory_base::rt
