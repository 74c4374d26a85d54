#pragma once

// What the agent's command worker knows of autonomous UI tasks: the task
// record it checks before each step (running, cancel flag, time limit), the
// step a task asks the worker to run, and the table of one worker's tasks
// with the planner's entry points (command_waiting, handover), which the
// UI-task manager fills in; until then run_ui_task and its siblings answer
// that the tool is not available.
//
//   ui_tasks::Manager manager(std::move(step_sender));
//   auto answer = manager.command_waiting(agent, "run_ui_task", args, grant);
//
// Thread-safety: a Task's status is read under its own leaf lock and its
// cancel flag is atomic; the Manager belongs to one worker task.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/account/account.h"
#include "app/account/ui_tasks.h"
#include "app/account/observation.h"
#include "base/json/json.h"
#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "base/rt/sync.h"

namespace quillory::agent {

namespace json = quillory_base::json;
namespace rt = quillory_base::rt;

// A tool's answer: its result object, or a sentence for the agent.
using Outcome = std::expected<json::Value, std::string>;

inline constexpr std::string_view kNotYetText = "This tool is not available on this machine yet.";

// An accessibility observation of the screen as an agent last saw it.
using Observation = account::ui::Observation;

namespace ui_tasks {

inline constexpr std::string_view kRunning = "running";

struct Task {
  std::string id;
  std::string agent;
  rt::Clock::time_point started{};
  std::uint64_t timeout_ms = 0;
  // Set by the worker when the consent for AI-agent control is withdrawn.
  std::atomic<bool> cancel{false};

  bool running() const {
    std::lock_guard lock(mu);
    return status == kRunning;
  }
  void set_status(std::string s) {
    std::lock_guard lock(mu);
    status = std::move(s);
  }
  // The task's status object.
  Outcome answer(rt::Clock& clock) const {
    std::lock_guard lock(mu);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
    return json::Value{{"task_id", id}, {"status", status}, {"elapsed_ms", elapsed < 0 ? 0 : elapsed}};
  }
  void keep_observation(std::shared_ptr<const Observation> o) {
    std::lock_guard lock(mu);
    observation = std::move(o);
  }
  std::shared_ptr<const Observation> last_observation() const {
    std::lock_guard lock(mu);
    return observation;
  }

 private:
  mutable std::mutex mu;  // leaf lock
  std::string status{kRunning};
  std::shared_ptr<const Observation> observation;
};

// One tool call a running task asks the worker to make.
struct TaskStep {
  std::string tool;
  json::Value args;
  std::shared_ptr<Task> task;
  rt::OneshotSender<Outcome> reply;
};

// The address and application-name tests of the UI-task record.
using account::ui_tasks::kMaxWebAddress;
using account::ui_tasks::same_app;
using account::ui_tasks::web_address;

// The steps a worker's tasks may have queued at once.
inline constexpr std::size_t kStepQueue = 4;

// What command_waiting gives: an answer now, or a task to wait for (up to
// `wait`) before answering with its status.
struct Waiting {
  std::shared_ptr<Task> task;
  std::chrono::milliseconds wait{0};
};
using Answer = std::variant<Outcome, Waiting>;

// The planner's grant of one run_ui_task, with the machine's credentials.
struct Grant {
  account::Credentials credentials;
  std::string grant;
};

class Manager;
// The UI-task manager's entry points, filled in by the manager.
struct Planner {
  std::function<Answer(Manager&, const std::string& agent, const std::string& name, json::Value args,
                       std::optional<Grant> grant)>
      command_waiting;
  std::function<std::shared_ptr<const Observation>(Manager&, const std::string& agent, const std::string& id)>
      handover;
};

class Manager {
 public:
  Manager(rt::Sender<TaskStep> steps, Planner planner) : steps_(std::move(steps)), planner_(std::move(planner)) {}

  Answer command_waiting(const std::string& agent, const std::string& name, json::Value args,
                         std::optional<Grant> grant) {
    if (!planner_.command_waiting) return Outcome(std::unexpected(std::string(kNotYetText)));
    return planner_.command_waiting(*this, agent, name, std::move(args), std::move(grant));
  }
  // The last observation of a task of `agent` with this id, or null.
  std::shared_ptr<const Observation> handover(const std::string& agent, const std::string& id) {
    return planner_.handover ? planner_.handover(*this, agent, id) : nullptr;
  }

  std::vector<std::shared_ptr<Task>>& tasks() { return tasks_; }
  rt::Sender<TaskStep>& steps() { return steps_; }
  bool any_running() const {
    for (const auto& t : tasks_)
      if (t->running()) return true;
    return false;
  }
  void cancel_all() {
    for (const auto& t : tasks_) t->cancel = true;
  }

 private:
  rt::Sender<TaskStep> steps_;
  Planner planner_;
  std::vector<std::shared_ptr<Task>> tasks_;
};

}  // namespace ui_tasks
}  // namespace quillory::agent
