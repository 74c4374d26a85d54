#pragma once

// Control loops for tests of the UI-task table and the agent worker: each
// loop reports the task it runs and its step sender, then waits until the
// test ends it with a result, or until the task body drops it.
//
//   quillory_testing::ScriptedLoops loops;
//   manager_options.connect = loops.connect();
//   ... run_ui_task ...
//   auto task = loops.task(0);                       // waits for the first loop
//   loops.end(0, std::unexpected("no way on"));      // the task ends "needs_help"
//   EXPECT_TRUE(loops.dropped(0));                   // after a cancel
//
// Thread-safety: any thread; loops run on the runtime of the task bodies.

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/agent/tools/ui_tasks.h"
#include "base/rt/sync.h"
#include "testing/eventually.h"

namespace quillory_testing {

// A running UI task of agent "a" with the longest time limit, on `clock`
// (which must outlive it); no table knows it.
inline std::shared_ptr<quillory::agent::ui_tasks::Task> running_task(
    const quillory_base::rt::Clock& clock = quillory_base::rt::system_clock()) {
  auto spec = quillory::account::ui_tasks::read_spec(
      {{"goal", "g"}, {"success", {{"role", "Button"}, {"label", "OK"}}}, {"timeout_ms", 120000}});
  return std::make_shared<quillory::agent::ui_tasks::Task>("t", "a", std::move(*spec), clock);
}

class ScriptedLoops {
 public:
  using Task = quillory::agent::ui_tasks::Task;
  using TaskStep = quillory::agent::ui_tasks::TaskStep;
  using Result = std::expected<void, std::string>;

  // Connects every grant, or refuses each with `refusal` when it is not empty.
  quillory::agent::ui_tasks::Connect connect(std::string refusal = {}) {
    return [s = s_, refusal](quillory::agent::ui_tasks::Grant grant)
               -> std::expected<quillory::agent::ui_tasks::Loop, std::string> {
      {
        std::lock_guard lock(s->mu);
        s->grants.push_back(grant.token);
      }
      if (!refusal.empty()) return std::unexpected(refusal);
      return quillory::agent::ui_tasks::Loop(
          [s](std::shared_ptr<Task> task, quillory_base::rt::Sender<TaskStep> steps) { return run(s, task, steps); });
    };
  }

  // The task of loop `n` (in start order), once that loop runs.
  std::shared_ptr<Task> task(std::size_t n) {
    if (!eventually([&] { return started() > n; })) return nullptr;
    std::lock_guard lock(s_->mu);
    return s_->loops[n].task;
  }
  // Its step sender.
  quillory_base::rt::Sender<TaskStep> steps(std::size_t n) {
    (void)task(n);
    std::lock_guard lock(s_->mu);
    return s_->loops[n].steps;
  }
  // Ends loop `n` with `result`.
  void end(std::size_t n, Result result) {
    (void)task(n);
    std::lock_guard lock(s_->mu);
    if (s_->loops[n].end) (void)s_->loops[n].end->send(std::move(result));
  }
  std::size_t started() const {
    std::lock_guard lock(s_->mu);
    return s_->loops.size();
  }
  // Whether loop `n` went away without a result of its own (dropped).
  bool dropped(std::size_t n) const {
    std::lock_guard lock(s_->mu);
    return n < s_->loops.size() && s_->loops[n].dropped;
  }
  // The grant tokens connect() was given, in order.
  std::deque<std::string> grants() const {
    std::lock_guard lock(s_->mu);
    return s_->grants;
  }

 private:
  struct Loop {
    std::shared_ptr<Task> task;
    quillory_base::rt::Sender<TaskStep> steps;
    std::optional<quillory_base::rt::OneshotSender<Result>> end;
    bool dropped = false;
  };
  struct State {
    mutable std::mutex mu;
    std::deque<Loop> loops;  // guarded by mu
    std::deque<std::string> grants;
  };
  // Marks its loop dropped unless the loop reached its own end.
  struct Guard {
    std::shared_ptr<State> s;
    std::size_t n;
    bool ended = false;
    ~Guard() {
      std::lock_guard lock(s->mu);
      s->loops[n].dropped = !ended;
    }
  };

  static boost::asio::awaitable<Result> run(std::shared_ptr<State> s, std::shared_ptr<Task> task,
                                            quillory_base::rt::Sender<TaskStep> steps) {
    auto [tx, rx] = quillory_base::rt::Oneshot<Result>::make();
    std::size_t n = 0;
    {
      std::lock_guard lock(s->mu);
      n = s->loops.size();
      s->loops.push_back(Loop{.task = task, .steps = std::move(steps), .end = std::move(tx)});
    }
    Guard guard{.s = s, .n = n};
    auto got = co_await rx.recv();
    guard.ended = true;
    if (!got) co_return std::unexpected(std::string("the test ended the loop without a result"));
    co_return std::move(*got);
  }

  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace quillory_testing
