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
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include "base/rt/task.h"

namespace quillory_base::rt::internal {

// The tasks' controls alive on one context, whether their task has ended or
// not. Each holds a strand and a cancellation handler, and both refer to the
// context's strand service: when the context goes, what its controls still
// hold is let go of while that service is still there, so a task handle kept
// past its runtime is then dropped without touching it.
class Controls {
 public:
  class Member {
   public:
    // Lets go of what refers to the context; called once, when no thread
    // runs the context any more.
    virtual void release() = 0;

   protected:
    ~Member() = default;
  };

  void add(Member* m);
  void remove(Member* m);
  void release_all();

 private:
  std::mutex mu_;  // guards members_
  std::unordered_set<Member*> members_;
};

class TaskRegistry final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit TaskRegistry(boost::asio::execution_context& ctx) : service(ctx) {}
  // Made after the context's strand service (a task's strand comes before
  // its registry), so destroyed before it: the controls are let go of here.
  ~TaskRegistry() override { controls_->release_all(); }

  // Where a task's control enrols.
  const std::shared_ptr<Controls>& controls() const { return controls_; }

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
  std::shared_ptr<Controls> controls_ = std::make_shared<Controls>();
};

}  // namespace quillory_base::rt::internal
