#pragma once

// The task table of one agent command worker: it starts autonomous UI tasks
// for run_ui_task, answers ui_task_status and cancel_ui_task, lets one task
// at a time own the desktop, and hands a stopped task's last observation to
// the agent that started it. Each task runs its control loop in a body of
// its own that stops it within kTaskTick of a cancel or of its time limit.
//
//   ui_tasks::Manager manager(std::move(step_sender), {.clock = &clock, .executor = ex, .connect = connect});
//   auto answer = manager.command_waiting(agent, "run_ui_task", args, std::move(grant));
//   if (manager.busy()) { /* refuse input tools */ }
//
// A LocalTask shared by the workers keeps the task started last, whichever
// worker started it; local_status() and local_cancel() act on it (the agent
// badge's commands).
//
// A Manager keeps the task bodies it starts: dropping it (its worker ends)
// cancels those still running.
//
// Thread-safety: a Manager belongs to its worker's task and has no lock;
// the task records are shared with task bodies, waiting callers and the
// step executor (their own locks, Task in app/agent/planner/ui_tasks.h).
// A LocalTask has one leaf lock: local_status() and local_cancel() may be
// called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/agent/planner/ui_tasks.h"
#include "app/agent/planner/uvo.h"
#include "app/agent/reader/observation.h"
#include "base/json/json.h"
#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "base/rt/sync.h"
#include "base/rt/task_set.h"
#include "base/short_names.h"

namespace quillory::agent {

// A tool's answer: its result object, or a sentence for the agent.
using Outcome = std::expected<json::Value, std::string>;
// The answer that tells the agent `text`.
inline Outcome fail(std::string_view text) { return std::unexpected(std::string(text)); }

inline constexpr std::string_view kNotYetText = "This tool is not available on this machine yet.";

// An accessibility observation of the screen as an agent last saw it.
using Observation = account::ui::Observation;

namespace ui_tasks {

// The task record and the step a task asks the worker to run belong to the
// UI-task module.
using account::ui_tasks::kStepQueue;
using account::ui_tasks::Task;
using account::ui_tasks::TaskStep;

// The address and application-name tests of the UI-task record.
using account::ui_tasks::kMaxWebAddress;
using account::ui_tasks::same_app;
using account::ui_tasks::web_address;

// The table keeps this many tasks; a start beyond it drops the oldest.
inline constexpr std::size_t kMaxTasks = 64;
// How often a task body looks at its cancel flag and its time limit.
inline constexpr std::chrono::milliseconds kTaskTick{50};
// The longest wait_ms an agent may ask for.
inline constexpr std::int64_t kMaxWaitMs = 60000;

inline constexpr std::string_view kWaitText = "wait_ms must be an integer from 0 to 60000";
inline constexpr std::string_view kNoAgentText = "UI tasks require an authenticated agent identity from a current server";
inline constexpr std::string_view kNotObjectText = "Task arguments must be an object";
inline constexpr std::string_view kOtherTaskText = "request_id already belongs to a different task";
inline constexpr std::string_view kDesktopTakenText = "A UI task already owns this desktop; cancel it or wait";
inline constexpr std::string_view kNoGrantText =
    "Uvo runs through the Quillory account server, and the server sent no Uvo grant for this task. Update the "
    "account server, or use observe_ui, act_on_element and the screen tools.";
inline constexpr std::string_view kTaskIdText = "task_id is required";
inline constexpr std::string_view kUnknownTaskText = "Unknown task for this agent";
inline constexpr std::string_view kNoLongerActiveText = "This task is no longer active";
// The reason of a task stopped by its cancel flag or its time limit: the
// loop is dropped wherever it was, so an action it had sent may have landed.
inline constexpr std::string_view kStoppedReason =
    "Stopped; any native action already dispatched may have completed. Observe before sending more input.";
// The reason of a task whose control loop ended without an answer (it threw).
inline constexpr std::string_view kLoopLostReason = "The task's control loop ended without a result";

// What command_waiting gives: an answer now, or a task to wait for (up to
// `wait`) before answering with its status.
struct Waiting {
  std::shared_ptr<Task> task;
  std::chrono::milliseconds wait{0};
};
using Answer = std::variant<Outcome, Waiting>;

// The planner's grant of one run_ui_task: the account server's address and
// the task's grant token (a secret: never logged).
struct Grant {
  std::string server;
  std::string token;
};

// A task's control loop with its planner client bound: runs the task until
// it finished it, or gives the text the task body ends it with
// ("needs_help"). The task body may drop it at any suspension.
using Loop = std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::shared_ptr<Task> task,
                                                                                   rt::Sender<TaskStep> steps)>;
// Makes the loop of one task from its grant, or the planner client's refusal.
using Connect = std::function<std::expected<Loop, std::string>(Grant grant)>;

// Connect through uvo::Provider::hosted (its refusal passed on): each task
// runs the control loop with the hosted planner on `clock`, the clock its
// table makes tasks on (which must outlive every loop).
Connect hosted(rt::Clock& clock, account::uvo::ProviderOptions options = {});

// The task started last, for the agent badge; it keeps no task alive.
class LocalTask {
 public:
  void set(const std::shared_ptr<Task>& task);
  // The task, while it exists.
  std::shared_ptr<Task> get() const;

 private:
  mutable std::mutex mu_;
  std::weak_ptr<Task> task_;  // guarded by mu_
};

class Manager {
 public:
  struct Options {
    rt::Clock* clock = &rt::system_clock();
    // Where task bodies run.
    boost::asio::any_io_executor executor;
    // None: every start fails with kNotYetText.
    Connect connect;
    // Where a started task is recorded as the one started last; none: nowhere.
    LocalTask* local = nullptr;
  };

  Manager(rt::Sender<TaskStep> steps, Options options);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Answers `tool` (run_ui_task, ui_task_status, cancel_ui_task) of `agent`
  // with `args`; `grant` is consumed on every path. An error leaves the
  // table as it was. A Waiting comes back only for a wait_ms above 0 and a
  // task still running.
  Answer command_waiting(const std::string& agent, const std::string& tool, const json::Value& args,
                         std::optional<Grant> grant);

  // The kept observation of a stopped task of `agent` whose id is
  // `observation_id`, taken out of it (handed over once). Nothing for a
  // running task, another agent's task or an id no task keeps.
  std::optional<Observation> handover(const std::string& agent, std::string_view observation_id);

  // Whether a task of any agent runs.
  bool busy() const;
  // Whether `task` is this very record of the table, runs, is not cancelled
  // and is within its time limit: only then may its steps act.
  bool owns(const std::shared_ptr<Task>& task) const;
  // Sets the cancel flag of every task (the consent was withdrawn).
  void cancel_all();

 private:
  std::expected<Loop, std::string> command(std::optional<Grant> grant);
  Outcome run(const std::string& agent, const json::Value& args, std::optional<Grant> grant);
  json::Value command_with_provider(const std::string& agent, account::ui_tasks::Spec spec, Loop loop);
  std::shared_ptr<Task> find(const std::string& agent, std::string_view task_id) const;

  rt::Sender<TaskStep> steps_;
  Options options_;
  std::deque<std::shared_ptr<Task>> tasks_;  // oldest first
  // The task bodies, ended ones dropped at each start; last: dropping it
  // cancels those still running, before what they were started with goes.
  rt::TaskSet bodies_;
};

// The task of `local`, while it exists and runs: {"goal", "stopping",
// "task_id"}; else null.
json::Value local_status(const LocalTask& local);
// Sets the cancel flag of the task of `local` when its id is `task_id` and it
// runs; else kNoLongerActiveText.
std::expected<void, std::string> local_cancel(const LocalTask& local, std::string_view task_id);

}  // namespace ui_tasks
}  // namespace quillory::agent
