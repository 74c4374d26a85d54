#include "app/agent/tools/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app/agent/tools/badge.h"
#include "base/rt/rt.h"
#include "testing/eventually.h"
#include "testing/ui_task_loops.h"

namespace quillory::agent {
namespace {

using namespace std::chrono_literals;
using quillory_testing::eventually;

// A tool that answers `value`.
Tool answering(json::Value value) {
  return [value](View&, const json::Value&) -> boost::asio::awaitable<Outcome> { co_return value; };
}

// Calls that wait until the test lets them finish, one by one.
struct Gate {
  std::atomic<int> started{0};
  rt::Semaphore open{0};
  boost::asio::awaitable<Outcome> pass() {
    started.fetch_add(1);
    auto permit = co_await open.acquire();
    if (permit) permit->forget();
    co_return json::Value{{"done", true}};
  }
};

class WorkerTest : public ::testing::Test {
 protected:
  WorkerTest() {
    app.clock = &clock;
    app.badge = &badge_;
    app.allow_agent = [this] { return agent_on.load(); };
    app.allow_shell = [this] { return agent_on.load() && shell_on.load(); };
    app.machine_credentials = [] { return std::optional(account::Credentials{.server = "https://127.0.0.1:1", .token = {}}); };
    app.screenshot = answering({{"b", 1}, {"a", "x"}});
  }
  ~WorkerTest() override {
    commands = {};  // the worker ends with its queue
    if (task) task->block();
  }
  void start() {
    auto [ctx, crx] = rt::Channel<Command>::bounded(account::link::kCommands);
    auto [otx, orx] = rt::Channel<std::string>::bounded(account::link::kOutgoing);
    commands = std::move(ctx);
    outgoing = std::move(orx);
    task.emplace(rt::spawn(runtime, worker(app, std::move(crx), std::move(otx)), "worker"));
  }
  void send(std::string id, std::string name, json::Value args = json::Value::object(), std::string agent = "a") {
    ASSERT_TRUE(commands.try_send(Command{.id = std::move(id), .name = std::move(name), .agent = std::move(agent),
                                          .args = std::move(args)}));
  }
  std::string next() {
    auto got = runtime.block_on(outgoing.recv());
    return got ? *got : std::string("<closed>");
  }
  json::Value next_json() { return json::Value::parse(next()); }

  std::atomic<bool> agent_on{true};
  std::atomic<bool> shell_on{true};
  rt::ManualClock clock;
  badge::Badge badge_;  // the activity record alone (no window)
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .name = "test"}};
  App app;
  rt::Sender<Command> commands;
  rt::Receiver<std::string> outgoing;
  std::optional<rt::Task<void>> task;
};

TEST_F(WorkerTest, ResultFramesByteForByte) {
  start();
  send("c1", "screenshot");
  EXPECT_EQ(next(), R"({"data":{"a":"x","b":1,"execution_ms":0},"id":"c1","ok":true,"type":"result"})");
  send("c2", "hover");
  EXPECT_EQ(next(), R"({"error":"unknown command \"hover\"","id":"c2","ok":false,"type":"result"})");
  send("", "open_url", {{"url", "https://example.org"}});
  EXPECT_EQ(next(), R"({"error":"unknown command \"open_url\"","id":"","ok":false,"type":"result"})");
  agent_on = false;
  send("c4", "screenshot");
  EXPECT_EQ(next(), R"({"error":"AI agent control is off on this machine.","id":"c4","ok":false,"type":"result"})");
}

TEST_F(WorkerTest, ExecutionTimeOnlyOnExecutorTools) {
  app.screenshot = [this](View&, const json::Value&) -> boost::asio::awaitable<Outcome> {
    clock.advance(250ms);
    co_return json::Value{{"execution_ms", "replaced"}};
  };
  app.run_shell = [](const Command&) -> boost::asio::awaitable<Outcome> { co_return json::Value{{"exit_code", 0}}; };
  start();
  send("c1", "screenshot");
  EXPECT_EQ(next_json()["data"], (json::Value{{"execution_ms", 250}}));
  send("c2", "run_command", {{"command", "true"}});
  EXPECT_EQ(next_json()["data"], (json::Value{{"exit_code", 0}}));
  send("c3", "upload_file", {{"path", "/tmp/x"}});
  EXPECT_EQ(next(), R"({"error":"This tool is not available on this machine yet.","id":"c3","ok":false,"type":"result"})");
}

TEST_F(WorkerTest, ArgumentsReachTheToolAsSent) {
  std::vector<json::Value> seen;
  app.screenshot = [&](View&, const json::Value& args) -> boost::asio::awaitable<Outcome> {
    seen.push_back(args);
    co_return json::Value::object();
  };
  start();
  for (const char* frame : {R"({"type":"command","id":"1","name":"screenshot","agent":"a"})",
                            R"({"type":"command","id":"2","name":"screenshot","agent":"a","args":null})",
                            R"({"type":"command","id":"3","name":"screenshot","args":{"x":1}})"}) {
    ASSERT_TRUE(commands.try_send(Command::from_message(json::Value::parse(frame))));
    (void)next();
  }
  EXPECT_EQ(seen, (std::vector<json::Value>{json::Value::object(), nullptr, {{"x", 1}}}));
  const auto bare = Command::from_message(json::Value::parse(R"({"id":7,"name":["x"]})"));
  EXPECT_EQ(bare.id, "");
  EXPECT_EQ(bare.name, "");
  EXPECT_EQ(bare.agent, "");
  EXPECT_EQ(bare.args, json::Value::object());
}

TEST(Views, TheSixtyFifthAgentDropsTheLeastRecentlyUsed) {
  Views views;
  for (int i = 0; i < 64; ++i) views.for_agent("agent" + std::to_string(i)).screenshot_id = "s" + std::to_string(i);
  EXPECT_EQ(views.for_agent("agent0").screenshot_id, "s0");  // now the most recent
  views.for_agent("agent64");
  EXPECT_EQ(views.size(), 64u);
  EXPECT_EQ(views.for_agent("agent0").screenshot_id, "s0");
  const View& fresh = views.for_agent("agent1");  // dropped: starts again
  EXPECT_EQ(fresh.screenshot_id, "");
  EXPECT_EQ(fresh.display, 1u);
  EXPECT_EQ(fresh.width_limit, 1280u);
  EXPECT_FALSE(fresh.frame);
  EXPECT_FALSE(fresh.observation);
  EXPECT_EQ(views.for_agent("").display, 1u);  // an empty agent is a key like any other
}

TEST_F(WorkerTest, FourShellCommandsRunTheFifthWaits) {
  Gate gate;
  app.run_shell = [&](const Command&) { return gate.pass(); };
  start();
  for (int i = 0; i < 5; ++i) send("r" + std::to_string(i), "run_command", {{"command", "sleep 1"}});
  ASSERT_TRUE(eventually([&] { return gate.started.load() == 4; }));
  // The worker has taken all five: a later tool is answered meanwhile.
  send("s", "screenshot");
  EXPECT_EQ(next_json()["id"], "s");
  EXPECT_EQ(gate.started.load(), 4);
  gate.open.add_permits(1);
  EXPECT_EQ(next_json()["ok"], true);
  ASSERT_TRUE(eventually([&] { return gate.started.load() == 5; }));
  gate.open.add_permits(4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(next_json()["data"], (json::Value{{"done", true}}));
}

TEST_F(WorkerTest, ShellAndTransferConsent) {
  shell_on = false;
  start();
  send("r", "run_command", {{"command", "id"}});
  EXPECT_EQ(next_json()["error"], kShellOffText);
  send("d", "download_file", {{"token", "t"}});
  EXPECT_EQ(next_json()["error"], kTransfersOffText);
}

TEST_F(WorkerTest, TransferWithoutCredentials) {
  app.machine_credentials = [] { return std::optional<account::Credentials>(); };
  start();
  send("d", "download_file", {{"token", "t"}});
  EXPECT_EQ(next_json()["error"], kNotSignedInText);
}

const json::Value kTaskArgs{{"goal", "g"}, {"success", {{"role", "Button"}, {"label", "Save"}}}, {"uvo_grant", "secret"}};

// Runs one step through the worker and gives its reply.
Outcome step(rt::Runtime& runtime, rt::Sender<ui_tasks::TaskStep> steps, std::string_view tool,
             std::shared_ptr<ui_tasks::Task> of) {
  auto [tx, rx] = rt::Oneshot<Outcome>::make();
  return runtime.block_on([](rt::Sender<ui_tasks::TaskStep> s, ui_tasks::TaskStep st,
                             rt::OneshotReceiver<Outcome> r) -> boost::asio::awaitable<Outcome> {
    if (!co_await s.send(std::move(st))) co_return std::unexpected(std::string("no worker"));
    auto got = co_await r.recv();
    if (!got) co_return std::unexpected(std::string("no reply"));
    co_return std::move(*got);
  }(std::move(steps), ui_tasks::TaskStep{std::move(of), tool, json::Value::object(), std::move(tx)},
                                             std::move(rx)));
}

TEST_F(WorkerTest, UiTaskRefusedWhileATransferWaitsForAPermit) {
  Gate gate;
  quillory_testing::ScriptedLoops loops;
  app.connect_planner = loops.connect();
  app.run_transfer = [&](const account::Credentials&, const Command&) { return gate.pass(); };
  start();
  for (int i = 0; i < 3; ++i) send("d" + std::to_string(i), "download_file", {{"token", "t"}});
  ASSERT_TRUE(eventually([&] { return gate.started.load() == 2; }));
  send("u", "run_ui_task", kTaskArgs);
  EXPECT_EQ(next_json()["error"], kSideWorkText);
  gate.open.add_permits(3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(next_json()["ok"], true);
  ASSERT_TRUE(eventually([&] { return gate.started.load() == 3; }));
  // The last transfer task ends just after its answer is queued.
  ASSERT_TRUE(eventually([&] {
    send("u2", "run_ui_task", kTaskArgs);
    return next_json()["ok"] == true;
  }));
}

TEST_F(WorkerTest, ARunningUiTaskOwnsTheDesktopAndItsSteps) {
  quillory_testing::ScriptedLoops loops;
  app.connect_planner = loops.connect();
  start();
  send("u", "run_ui_task", kTaskArgs);
  EXPECT_EQ(next_json()["data"]["status"], "running");
  EXPECT_EQ(loops.grants(), std::deque<std::string>{"secret"});
  send("s", "screenshot");
  EXPECT_EQ(next_json()["ok"], true);
  send("c", "click", {{"x", 1}, {"y", 1}});
  EXPECT_EQ(next_json()["error"], kDesktopOwnedText);
  send("r", "run_command", {{"command", "id"}});
  EXPECT_EQ(next_json()["error"], kDesktopOwnedText);

  // The task's own steps run, without an execution time.
  const auto task = loops.task(0);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(step(runtime, loops.steps(0), "screenshot", task), (Outcome(json::Value{{"a", "x"}, {"b", 1}})));
  // A task the worker does not know, one past its time limit, or one cancelled, is refused.
  const auto stranger = quillory_testing::running_task(clock);
  EXPECT_EQ(step(runtime, loops.steps(0), "screenshot", stranger), std::unexpected(std::string(kStepRefusedText)));
  task->cancel = true;
  EXPECT_EQ(step(runtime, loops.steps(0), "screenshot", task), std::unexpected(std::string(kStepRefusedText)));
}

TEST_F(WorkerTest, WithdrawnConsentCancelsEveryTaskOnTheNextSweep) {
  quillory_testing::ScriptedLoops loops;
  app.connect_planner = loops.connect();
  start();
  send("u", "run_ui_task", kTaskArgs);
  (void)next();
  const auto task = loops.task(0);
  ASSERT_NE(task, nullptr);
  agent_on = false;
  ASSERT_TRUE(clock.wait_for_timers(2));  // the quiet worker's sweep and the task body's tick
  EXPECT_FALSE(task->cancel.load());
  clock.advance(kConsentSweep);
  EXPECT_TRUE(eventually([&] { return task->cancel.load(); }));
  agent_on = true;
  EXPECT_EQ(step(runtime, loops.steps(0), "screenshot", task), std::unexpected(std::string(kStepRefusedText)));
}

TEST_F(WorkerTest, BusyBadgeWhileAToolRuns) {
  std::size_t during = 0;
  app.screenshot = [&](View&, const json::Value&) -> boost::asio::awaitable<Outcome> {
    during = badge_.busy_now();
    co_return json::Value::object();
  };
  start();
  send("s", "screenshot");
  (void)next();
  EXPECT_EQ(during, 1u);
  EXPECT_EQ(badge_.busy_now(), 0u);
}

}  // namespace
}  // namespace quillory::agent
