#include "app/agent/tools/worker.h"

#include <array>
#include <atomic>
#include <memory>

#include <boost/asio/this_coro.hpp>

#include "app/agent/tools/badge.h"
#include "base/json/members.h"
#include "base/log/log.h"
#include "base/rt/select.h"
#include "base/rt/task_set.h"
#include "base/rt/time.h"

namespace quillory::agent {
namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::agent::worker"); }

using ui_tasks::TaskStep;

constexpr std::array<std::string_view, 4> kObservationTools{"list_windows", "ui_elements", "screenshot", "observe_ui"};

bool is_observation_tool(std::string_view name) {
  return std::ranges::find(kObservationTools, name) != kObservationTools.end();
}

std::uint64_t ms_since(rt::Clock& clock, rt::Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// What the worker's side tasks share with it; they may outlive a pass.
struct Shared {
  App app;
  rt::Sender<std::string> outgoing;
  std::shared_ptr<rt::Semaphore> shell_permits = std::make_shared<rt::Semaphore>(kShellPermits);
  std::shared_ptr<rt::Semaphore> transfer_permits = std::make_shared<rt::Semaphore>(kTransferPermits);
  // Shell and transfer tasks that exist, waiting for a permit or running.
  std::atomic<std::size_t> side_tasks{0};
};

// Counts one side task for its whole life.
struct SideTask {
  explicit SideTask(Shared& s) : shared(s) { shared.side_tasks.fetch_add(1); }
  SideTask(const SideTask&) = delete;
  ~SideTask() { shared.side_tasks.fetch_sub(1); }
  Shared& shared;
};

// One shell command, the badge busy while it runs.
boost::asio::awaitable<Outcome> shell_command(Shared& s, const Command& cmd) {
  const badge::Busy busy(s.app.badge);
  if (!s.app.run_shell) co_return fail(kNotYetText);
  Outcome out = co_await s.app.run_shell(cmd);
  co_return out;
}

// One file transfer with the machine's credentials, the badge busy while it
// runs.
boost::asio::awaitable<Outcome> transfer(Shared& s, const Command& cmd) {
  const auto creds = s.app.machine_credentials();
  if (!creds) co_return fail(kNotSignedInText);
  const badge::Busy busy(s.app.badge);
  if (!s.app.run_transfer) co_return fail(kNotYetText);
  Outcome out = co_await s.app.run_transfer(*creds, cmd);
  co_return out;
}

// A shell command or a file transfer, counted while it exists: it waits for
// one of `permits`, runs through `run` while commands are allowed (else
// answers `off`), gives the permit back and sends its answer.
boost::asio::awaitable<void> side_task(std::shared_ptr<Shared> s, Command cmd,
                                       std::shared_ptr<rt::Semaphore> permits, std::string_view off,
                                       boost::asio::awaitable<Outcome> (*run)(Shared&, const Command&)) {
  SideTask counted(*s);
  auto permit = co_await permits->acquire();
  if (!permit) co_return;
  Outcome out;
  if (!s->app.allow_shell()) {
    out = fail(off);
  } else {
    out = co_await run(*s, cmd);
  }
  permit.reset();
  (void)co_await s->outgoing.send(reply(cmd, out));
}

// Answers a UI-task tool once its task stopped running or its wait is over.
boost::asio::awaitable<void> task_waiter(std::shared_ptr<Shared> s, Command cmd, ui_tasks::Waiting waiting) {
  rt::Clock& clock = *s->app.clock;
  const auto start = clock.now();
  while (waiting.task->running() && clock.now() - start < waiting.wait) co_await rt::sleep_for(clock, kTaskPoll);
  (void)co_await s->outgoing.send(reply(cmd, waiting.task->answer()));
}

class Worker {
 public:
  Worker(std::shared_ptr<Shared> shared, rt::Receiver<Command> commands, rt::Sender<TaskStep> steps,
         rt::Receiver<TaskStep> step_rx, boost::asio::any_io_executor ex)
      : s_(std::move(shared)),
        commands_(std::move(commands)),
        step_rx_(std::move(step_rx)),
        manager_(std::move(steps), {.clock = s_->app.clock,
                                    .executor = ex,
                                    .connect = s_->app.connect_planner,
                                    .local = s_->app.local_task}),
        side_(std::move(ex)) {}

  boost::asio::awaitable<void> loop() {
    for (;;) {
      side_.reap();
      const auto deadline = s_->app.clock->now() + kConsentSweep;
      for (;;) {
        auto cmd = commands_.try_recv();
        if (cmd) {
          if (!co_await command(std::move(*cmd))) co_return;
          break;
        }
        if (cmd.error() == rt::TryRecvError::Closed) co_return;
        if (auto step = step_rx_.try_recv()) {
          co_await run_step(std::move(*step));
          break;
        }
        const std::array<rt::Ready, 2> sources{rt::Ready(commands_), rt::Ready(step_rx_)};
        if (!co_await rt::first_ready(sources, *s_->app.clock, deadline)) {
          if (!s_->app.allow_agent()) manager_.cancel_all();
          break;
        }
      }
    }
  }

 private:
  boost::asio::awaitable<bool> send(const Command& cmd, const Outcome& out) {
    co_return (co_await s_->outgoing.send(reply(cmd, out))).has_value();
  }

  // False once the outgoing queue is closed.
  boost::asio::awaitable<bool> command(Command cmd) {
    logger()->info("account agent: command (command: {})", cmd.name);
    if (cmd.name == "ui_task_status" || cmd.name == "cancel_ui_task") co_return co_await ui_path(std::move(cmd));
    if (cmd.name == "run_ui_task") {
      if (s_->side_tasks.load() > 0) co_return co_await send(cmd, fail(kSideWorkText));
      co_return co_await ui_path(std::move(cmd));
    }
    if (manager_.busy() && !is_observation_tool(cmd.name)) co_return co_await send(cmd, fail(kDesktopOwnedText));
    if (cmd.name == "run_command") {
      side_.spawn(side_task(s_, std::move(cmd), s_->shell_permits, kShellOffText, shell_command),
                  "agent-shell");
      co_return true;
    }
    if (cmd.name == "upload_file" || cmd.name == "download_file") {
      side_.spawn(side_task(s_, std::move(cmd), s_->transfer_permits, kTransfersOffText, transfer),
                  "agent-transfer");
      co_return true;
    }
    co_return co_await executor_tool(std::move(cmd));
  }

  boost::asio::awaitable<bool> executor_tool(Command cmd) {
    App& app = s_->app;
    std::optional<badge::Busy> busy;
    if (app.allow_agent()) busy.emplace(app.badge);
    const auto start = app.clock->now();
    View& view = views_.for_agent(cmd.agent);
    // An agent acting on what its UI task observed last.
    if (cmd.name == "act_on_element") {
      const json::Value* it = json::member(cmd.args, "observation_id");
      if (it != nullptr && it->is_string()) {
        const auto& wanted = it->get_ref<const std::string&>();
        if (!view.observation || view.observation->id != wanted) {
          if (auto handed = manager_.handover(cmd.agent, wanted))
            view.observation = std::make_shared<const Observation>(std::move(*handed));
        }
      }
    }
    Outcome out = co_await run(app, view, cmd.name, cmd.args);
    const std::uint64_t ms = ms_since(*app.clock, start);
    if (out && out->is_object()) (*out)["execution_ms"] = ms;
    logger()->info("account agent: completed (command: {}, execution_ms: {})", cmd.name, ms);
    busy.reset();
    co_return co_await send(cmd, out);
  }

  boost::asio::awaitable<bool> ui_path(Command cmd) {
    App& app = s_->app;
    if (!app.allow_agent()) {
      manager_.cancel_all();
      co_return co_await send(cmd, fail(kConsentOffText));
    }
    json::Value args = cmd.args;
    std::optional<ui_tasks::Grant> grant;
    if (args.is_object()) {
      if (const auto it = args.find("uvo_grant"); it != args.end()) {
        if (it->is_string()) {
          if (auto creds = app.machine_credentials())
            grant = ui_tasks::Grant{.server = std::move(creds->server), .token = it->get<std::string>()};
        }
        args.erase(it);
      }
    }
    auto answer = manager_.command_waiting(cmd.agent, cmd.name, std::move(args), std::move(grant));
    if (auto* now = std::get_if<Outcome>(&answer)) co_return co_await send(cmd, *now);
    side_.spawn(task_waiter(s_, std::move(cmd), std::get<ui_tasks::Waiting>(std::move(answer))), "agent-ui-wait");
    co_return true;
  }

  bool step_allowed(const TaskStep& step) { return manager_.owns(step.task) && s_->app.allow_agent(); }

  boost::asio::awaitable<void> run_step(TaskStep step) {
    if (!step_allowed(step)) {
      (void)step.reply.send(fail(kStepRefusedText));
      co_return;
    }
    const badge::Busy busy(s_->app.badge);
    View& view = views_.for_agent("task:" + step.task->id());
    view.task = step.task;
    const std::string tool(step.tool);
    Outcome out = co_await run(s_->app, view, tool, step.args);
    step.task->keep_observation(view.observation ? std::optional<Observation>(*view.observation) : std::nullopt);
    (void)step.reply.send(std::move(out));
  }

  std::shared_ptr<Shared> s_;
  rt::Receiver<Command> commands_;
  rt::Receiver<TaskStep> step_rx_;
  ui_tasks::Manager manager_;
  Views views_;
  rt::TaskSet side_;  // last: its tasks end before the rest goes
};

}  // namespace

boost::asio::awaitable<void> worker(App app, rt::Receiver<Command> commands, rt::Sender<std::string> outgoing) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto shared = std::make_shared<Shared>();
  shared->app = std::move(app);
  shared->outgoing = std::move(outgoing);
  auto [step_tx, step_rx] = rt::Channel<TaskStep>::bounded(ui_tasks::kStepQueue);
  Worker w(std::move(shared), std::move(commands), std::move(step_tx), std::move(step_rx), ex);
  co_await w.loop();
}

account::link::Worker link_worker(App app) {
  return [app = std::move(app)](account::AppHandle, rt::Receiver<Command> commands,
                                rt::Sender<std::string> outgoing) -> boost::asio::awaitable<void> {
    return worker(app, std::move(commands), std::move(outgoing));
  };
}

}  // namespace quillory::agent
