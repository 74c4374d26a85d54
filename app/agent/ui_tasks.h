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

// The task record and the step a task asks the worker to run belong to the
// UI-task module.
using account::ui_tasks::kStepQueue;
using account::ui_tasks::Task;
using account::ui_tasks::TaskStep;

// The address and application-name tests of the UI-task record.
using account::ui_tasks::kMaxWebAddress;
using account::ui_tasks::same_app;
using account::ui_tasks::web_address;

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
