#pragma once

// The tasks alive on one execution context (a Runtime's io_context, or any
// other), so the runtime can cancel them all when it shuts down. An Asio
// service: one per execution context, made on first use.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include "base/rt/task.h"

namespace quillory_base::rt::internal {

class TaskRegistry final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit TaskRegistry(boost::asio::execution_context& ctx) : service(ctx) {}

  // The registry of the context behind `ex`.
  static TaskRegistry& of(const boost::asio::any_io_executor& ex);

  void add(const std::shared_ptr<TaskStateBase>& state);
  void remove(TaskStateBase* state);
  // Requests cancellation of every live task.
  void cancel_all();
  // Cancels and waits until no task is alive or `limit` has passed; true if none is.
  bool wait_idle(std::chrono::steady_clock::duration limit);
  std::size_t size() const;

 private:
  void shutdown() override {}

  mutable std::mutex mu_;  // guards tasks_
  std::condition_variable changed_;
  std::unordered_map<TaskStateBase*, std::weak_ptr<TaskStateBase>> tasks_;
};

}  // namespace quillory_base::rt::internal
