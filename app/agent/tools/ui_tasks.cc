#include "app/agent/tools/ui_tasks.h"

#include <array>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "base/json/members.h"
#include "base/rt/select.h"
#include "base/rt/task.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/crypto/secret.h"

namespace quillory::agent::ui_tasks {
namespace {

namespace crypto = quillory_core::crypto;
using account::ui_tasks::Spec;

std::string task_id() {
  std::array<std::uint8_t, 16> bytes{};
  crypto::random_bytes(bytes);
  return text::hex_encode(bytes);
}

// The wait an agent asked for: absent is none; anything but an integer from
// 0 to kMaxWaitMs is refused.
std::expected<std::chrono::milliseconds, std::string> wait_of(const json::Value& args) {
  const json::Value* it = json::member(args, "wait_ms");
  if (it == nullptr) return std::chrono::milliseconds{0};
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(kMaxWaitMs)) return std::chrono::milliseconds{static_cast<std::int64_t>(v)};
  } else if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v >= 0 && v <= kMaxWaitMs) return std::chrono::milliseconds{v};
  }
  return std::unexpected(std::string(kWaitText));
}

// Whether `b` asks for what `a` asked: the fields that shape the task, not
// its pacing (step_timeout_ms), its start page (open_url) or return_text.
bool same_request(const Spec& a, const Spec& b) {
  return json::to_value(a.success) == json::to_value(b.success) && a.goal == b.goal &&
         a.expected_app == b.expected_app && a.text_values == b.text_values && a.max_steps == b.max_steps &&
         a.timeout_ms == b.timeout_ms && a.display == b.display && a.min_confidence == b.min_confidence &&
         a.forbidden_labels == b.forbidden_labels && a.activate == b.activate;
}

using LoopResult = std::expected<void, std::string>;

boost::asio::awaitable<void> run_loop(Loop loop, std::shared_ptr<Task> task, rt::Sender<TaskStep> steps,
                                      rt::OneshotSender<LoopResult> done) {
  auto result = co_await loop(std::move(task), std::move(steps));
  (void)done.send(std::move(result));
}

// Runs the task's loop until it ends, or until the cancel flag or the time
// limit stops the task; then the loop is dropped wherever it waits.
boost::asio::awaitable<void> body(std::shared_ptr<Task> task, Loop loop, rt::Sender<TaskStep> steps,
                                  rt::Clock* clock) {
  auto [done_tx, done_rx] = rt::Oneshot<LoopResult>::make();
  const auto ex = co_await boost::asio::this_coro::executor;
  rt::Task<void> running =
      rt::spawn(ex, run_loop(std::move(loop), task, std::move(steps), std::move(done_tx)), "ui-task-loop");
  for (;;) {
    const std::array<rt::Ready, 1> sources{rt::Ready(done_rx)};
    if (co_await rt::first_ready(sources, *clock, clock->now() + kTaskTick)) break;
    if (task->stopping()) {
      // The loop, on its own strand, may be finishing the task right now;
      // whichever finish comes first stands. Then the loop is dropped.
      task->finish(task->cancel.load() ? "cancelled" : "timed_out", kStoppedReason, std::nullopt);
      running.cancel();
      co_return;
    }
  }
  auto result = done_rx.try_recv();
  if (!result) {
    task->finish("needs_help", kLoopLostReason, std::nullopt);
  } else if (!*result) {
    task->finish("needs_help", result->error(), std::nullopt);
  }
}

}  // namespace

Connect hosted(rt::Clock& clock, account::uvo::ProviderOptions options) {
  return [&clock, options](Grant grant) -> std::expected<Loop, std::string> {
    auto provider = account::uvo::Provider::hosted(grant.server, std::move(grant.token), options);
    if (!provider) return std::unexpected(std::move(provider.error()));
    // Copies of a Provider share one client and its counters.
    return Loop([&clock, client = std::move(*provider)](std::shared_ptr<Task> task, rt::Sender<TaskStep> steps) {
      return account::ui_tasks::control(std::move(task), std::move(steps),
                                        std::make_unique<account::ui_tasks::HostedPlanner>(client, clock), clock);
    });
  };
}

Manager::Manager(rt::Sender<TaskStep> steps, Options options)
    : steps_(std::move(steps)), options_(std::move(options)), bodies_(options_.executor) {}

Answer Manager::command_waiting(const std::string& agent, const std::string& tool, const json::Value& args,
                                std::optional<Grant> grant) {
  const auto wait = wait_of(args);
  if (!wait) return Outcome(std::unexpected(wait.error()));
  Outcome answer;
  if (tool == "run_ui_task") {
    answer = run(agent, args, std::move(grant));
  } else {
    const json::Value* id = json::member(args, "task_id");
    if (id == nullptr || !id->is_string()) return fail(kTaskIdText);
    const auto task = find(agent, id->get_ref<const std::string&>());
    if (!task) return fail(kUnknownTaskText);
    if (tool == "cancel_ui_task" && task->running()) task->cancel.store(true);
    answer = task->answer();
  }
  if (!answer) return answer;
  const auto task = find(agent, (*answer)["task_id"].get_ref<const std::string&>());
  if (wait->count() == 0 || !task || !task->running()) return answer;
  return Waiting{.task = task, .wait = *wait};
}

Outcome Manager::run(const std::string& agent, const json::Value& args, std::optional<Grant> grant) {
  if (agent.empty()) return fail(kNoAgentText);
  if (!args.is_object()) return fail(kNotObjectText);
  json::Value copy = args;
  copy.erase("device");
  copy.erase("wait_ms");
  auto spec = account::ui_tasks::read_spec(copy);
  if (!spec) return fail(spec.error());
  if (auto refusal = account::ui_tasks::check_bounds(*spec)) return fail(*refusal);
  for (const auto& t : tasks_) {
    if (t->agent() != agent || t->spec().request_id != spec->request_id) continue;
    if (!same_request(t->spec(), *spec)) return fail(kOtherTaskText);
    return t->answer();
  }
  if (busy()) return fail(kDesktopTakenText);
  auto loop = command(std::move(grant));
  if (!loop) return fail(loop.error());
  while (tasks_.size() >= kMaxTasks) tasks_.pop_front();
  return command_with_provider(agent, std::move(*spec), std::move(*loop));
}

std::expected<Loop, std::string> Manager::command(std::optional<Grant> grant) {
  if (!grant) return std::unexpected(std::string(kNoGrantText));
  if (!options_.connect) return std::unexpected(std::string(kNotYetText));
  return options_.connect(std::move(*grant));
}

json::Value Manager::command_with_provider(const std::string& agent, Spec spec, Loop loop) {
  auto task = std::make_shared<Task>(task_id(), agent, std::move(spec), *options_.clock);
  tasks_.push_back(task);
  if (options_.local != nullptr) options_.local->set(task);
  bodies_.reap();
  bodies_.spawn(body(task, std::move(loop), steps_, options_.clock), "ui-task");
  return task->answer();
}

std::shared_ptr<Task> Manager::find(const std::string& agent, std::string_view task_id) const {
  for (const auto& t : tasks_)
    if (t->agent() == agent && t->id() == task_id) return t;
  return nullptr;
}

std::optional<Observation> Manager::handover(const std::string& agent, std::string_view observation_id) {
  for (const auto& t : tasks_) {
    if (t->agent() != agent || t->running()) continue;
    if (auto kept = t->take_kept(observation_id)) return kept;
  }
  return std::nullopt;
}

bool Manager::busy() const {
  return std::ranges::any_of(tasks_, [](const auto& t) { return t->running(); });
}

bool Manager::owns(const std::shared_ptr<Task>& task) const {
  for (const auto& t : tasks_) {
    if (t != task) continue;
    return t->running() && !t->stopping();
  }
  return false;
}

void Manager::cancel_all() {
  for (const auto& t : tasks_) t->cancel.store(true);
}

void LocalTask::set(const std::shared_ptr<Task>& task) {
  std::lock_guard lock(mu_);
  task_ = task;
}

std::shared_ptr<Task> LocalTask::get() const {
  std::lock_guard lock(mu_);
  return task_.lock();
}

json::Value local_status(const LocalTask& local) {
  const auto task = local.get();
  if (!task || !task->running()) return nullptr;
  return json::Value{{"goal", task->spec().goal}, {"stopping", task->cancel.load()}, {"task_id", task->id()}};
}

std::expected<void, std::string> local_cancel(const LocalTask& local, std::string_view task_id) {
  const auto task = local.get();
  if (!task || task->id() != task_id || !task->running()) return std::unexpected(std::string(kNoLongerActiveText));
  task->cancel.store(true);
  return {};
}

}  // namespace quillory::agent::ui_tasks
