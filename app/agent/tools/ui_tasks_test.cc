#include "app/agent/tools/ui_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "base/rt/rt.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/ui_task_loops.h"

namespace quillory::agent::ui_tasks {
namespace {

using namespace std::chrono_literals;
using quillory_testing::eventually;

const json::Value kSuccess{{"role", "Button"}, {"label", "Save"}};
constexpr std::string_view kGrant = "grant-7f3a9c";

json::Value request(json::Value extra = json::Value::object()) {
  json::Value args{{"goal", "Type Ada and save"}, {"success", kSuccess}, {"request_id", "r1"}};
  for (auto& [k, v] : extra.items()) args[k] = v;
  return args;
}

std::optional<Grant> grant() { return Grant{.server = "https://127.0.0.1:1", .token = std::string(kGrant)}; }

// A task table on its own step queue and manual clock, its loops from
// `Loops`; with `recorded` it records the task started last in `local`.
template <class Loops>
class TableTest : public ::testing::Test {
 protected:
  explicit TableTest(bool recorded) {
    auto [tx, rx] = rt::Channel<TaskStep>::bounded(kStepQueue);
    step_rx = std::move(rx);
    manager.emplace(std::move(tx), Manager::Options{.clock = &clock,
                                                    .executor = runtime.executor(),
                                                    .connect = loops.connect(),
                                                    .local = recorded ? &local : nullptr});
  }

  // Lets the waiting bodies take their next looks until `done`.
  void tick_until(const std::function<bool()>& done) {
    while (!done()) {
      if (clock.wait_for_timers(1, 100ms)) clock.advance(kTaskTick);
    }
  }

  rt::ManualClock clock;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .name = "test"}};
  Loops loops;
  rt::Receiver<TaskStep> step_rx;
  LocalTask local;
  std::optional<Manager> manager;
};

class TaskTable : public TableTest<quillory_testing::ScriptedLoops> {
 protected:
  TaskTable() : TableTest(true) {}
  ~TaskTable() override {
    // Running bodies end with their tasks; nothing may outlive the runtime's clock.
    if (manager) manager->cancel_all();
    for (std::size_t n = 0; n < loops.started(); ++n) {
      const auto task = loops.task(n);
      tick_until([&] { return !task->running(); });
    }
  }

  Answer call(std::string tool, json::Value args, std::string agent = "agent-a",
              std::optional<Grant> g = grant()) {
    return manager->command_waiting(agent, tool, args, std::move(g));
  }
  // The answer of a call that must answer at once.
  Outcome now(std::string tool, json::Value args, std::string agent = "agent-a",
              std::optional<Grant> g = grant()) {
    auto a = call(std::move(tool), std::move(args), std::move(agent), std::move(g));
    if (!std::holds_alternative<Outcome>(a)) return std::unexpected(std::string("<waiting>"));
    return std::get<Outcome>(std::move(a));
  }
  std::string start(json::Value args = request(), std::string agent = "agent-a") {
    auto out = now("run_ui_task", std::move(args), std::move(agent));
    EXPECT_TRUE(out) << out.error();
    return out ? (*out)["task_id"].get<std::string>() : std::string();
  }
  json::Value status(const std::string& id, std::string agent = "agent-a") {
    auto out = now("ui_task_status", {{"task_id", id}}, std::move(agent));
    return out ? *out : json::Value(out.error());
  }
  // Lets the task body of a running task take its next look.
  void tick() {
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(kTaskTick);
  }
};

TEST_F(TaskTable, AStartAnswersTheRunningStatusAndRunsTheLoop) {
  auto out = now("run_ui_task", request({{"device", "d1"}, {"wait_ms", 0}}));
  ASSERT_TRUE(out) << out.error();
  const auto id = (*out)["task_id"].get<std::string>();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*out, (json::Value{{"elapsed_ms", 0},
                               {"route", "uvo"},
                               {"status", "running"},
                               {"steps", 0},
                               {"summary",
                                {{"cost_usd", 0.0},
                                 {"inference_ms", 0},
                                 {"native_actions", 0},
                                 {"native_ms", 0},
                                 {"observe_ms", 0},
                                 {"uvo_calls", 0}}},
                               {"task_id", id},
                               {"text", "UI task started. Poll ui_task_status or call cancel_ui_task."},
                               {"trace", json::Value::array()}}));
  const auto task = loops.task(0);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->id(), id);
  EXPECT_EQ(task->agent(), "agent-a");
  EXPECT_EQ(task->spec().request_id, "r1");
  EXPECT_EQ(loops.grants(), std::deque<std::string>{std::string(kGrant)});
  EXPECT_TRUE(manager->busy());
  EXPECT_TRUE(manager->owns(task));
}

TEST_F(TaskTable, TheSameRequestAgainStartsNothing) {
  const auto id = start();
  for (const json::Value& changed : {json::Value::object(), json::Value{{"step_timeout_ms", 9000}},
                                     json::Value{{"open_url", "https://example.org/form"}},
                                     json::Value{{"return_text", true}}, json::Value{{"wait_ms", 0}}}) {
    auto out = now("run_ui_task", request(changed));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ((*out)["task_id"], id) << changed;
  }
  EXPECT_EQ(now("run_ui_task", request({{"goal", "Type Bob and save"}})),
            std::unexpected(std::string(kOtherTaskText)));
  EXPECT_EQ(now("run_ui_task", request({{"max_steps", 5}})), std::unexpected(std::string(kOtherTaskText)));
  // Another agent's request while the task runs, whatever its request id.
  EXPECT_EQ(now("run_ui_task", request(), "agent-b"), std::unexpected(std::string(kDesktopTakenText)));
  EXPECT_EQ(now("run_ui_task", request({{"request_id", "r2"}})), std::unexpected(std::string(kDesktopTakenText)));

  // After it stopped, the same request still answers that task's status.
  loops.end(0, std::unexpected(std::string("nowhere to go")));
  ASSERT_TRUE(eventually([&] { return !loops.task(0)->running(); }));
  auto again = now("run_ui_task", request({{"return_text", true}}));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["task_id"], id);
  EXPECT_EQ((*again)["status"], "needs_help");
  EXPECT_EQ((*again)["reason"], "nowhere to go");
  EXPECT_EQ(loops.started(), 1u);
  // Request ids of different agents never meet.
  const auto other = start(request(), "agent-b");
  EXPECT_NE(other, id);
}

TEST_F(TaskTable, WaitMsIsAnIntegerFromZeroTo60000) {
  for (const json::Value& wait : {json::Value(60001), json::Value(5.0), json::Value("5"), json::Value(-1),
                                  json::Value(nullptr)}) {
    EXPECT_EQ(now("run_ui_task", request({{"wait_ms", wait}})), std::unexpected(std::string(kWaitText))) << wait;
    EXPECT_EQ(now("ui_task_status", {{"task_id", "x"}, {"wait_ms", wait}}), std::unexpected(std::string(kWaitText)));
  }
  EXPECT_EQ(loops.started(), 0u);
  EXPECT_FALSE(manager->busy());

  auto answer = call("run_ui_task", request({{"wait_ms", 60000}}));
  ASSERT_TRUE(std::holds_alternative<Waiting>(answer));
  const auto& waiting = std::get<Waiting>(answer);
  EXPECT_EQ(waiting.wait, 60000ms);
  ASSERT_NE(waiting.task, nullptr);
  EXPECT_EQ(waiting.task, loops.task(0));
  // A wait on a stopped task answers at once.
  loops.end(0, std::unexpected(std::string("stuck")));
  ASSERT_TRUE(eventually([&] { return !waiting.task->running(); }));
  auto later = call("ui_task_status", {{"task_id", waiting.task->id()}, {"wait_ms", 1000}});
  ASSERT_TRUE(std::holds_alternative<Outcome>(later));
  EXPECT_EQ((*std::get<Outcome>(later))["status"], "needs_help");
}

TEST_F(TaskTable, RefusalsStartNothing) {
  struct Case {
    std::string tool;
    json::Value args;
    std::string agent;
    bool with_grant;
    std::string error;
  };
  const std::vector<Case> cases{
      {"run_ui_task", json::Value::array({request()}), "agent-a", true, std::string(kNotObjectText)},
      {"run_ui_task", request(), "", true, std::string(kNoAgentText)},
      {"run_ui_task", request(), "agent-a", false, std::string(kNoGrantText)},
      {"run_ui_task", request({{"colour", "red"}}), "agent-a", true, "Invalid UI task arguments; use the tool schema"},
      {"run_ui_task", request({{"max_steps", 0}}), "agent-a", true, std::string(account::ui_tasks::kBoundsText)},
      {"ui_task_status", json::Value::object(), "agent-a", true, std::string(kTaskIdText)},
      {"ui_task_status", {{"task_id", 7}}, "agent-a", true, std::string(kTaskIdText)},
      {"cancel_ui_task", json::Value::array({"x"}), "agent-a", true, std::string(kTaskIdText)},
      {"cancel_ui_task", {{"task_id", "0123"}}, "agent-a", true, std::string(kUnknownTaskText)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(now(c.tool, c.args, c.agent, c.with_grant ? grant() : std::nullopt), std::unexpected(c.error))
        << c.tool << " " << c.args;
  }
  EXPECT_EQ(loops.started(), 0u);
  EXPECT_FALSE(manager->busy());
}

TEST_F(TaskTable, APlannerRefusalIsPassedOnAndTheGrantNeverLogged) {
  quillory_testing::SecretWatch watch({std::string(kGrant)});
  auto [tx, rx] = rt::Channel<TaskStep>::bounded(kStepQueue);
  quillory_testing::ScriptedLoops refusing;
  Manager other(std::move(tx), {.clock = &clock, .executor = runtime.executor(),
                                .connect = refusing.connect("Invalid Uvo server address")});
  auto refused = other.command_waiting("agent-a", "run_ui_task", request(), grant());
  ASSERT_TRUE(std::holds_alternative<Outcome>(refused));
  EXPECT_EQ(std::get<Outcome>(refused), std::unexpected(std::string("Invalid Uvo server address")));
  EXPECT_EQ(refusing.grants(), std::deque<std::string>{std::string(kGrant)});
  EXPECT_FALSE(other.busy());
  const auto id = start();
  loops.end(0, std::unexpected(std::string("stuck")));
  ASSERT_TRUE(eventually([&] { return !loops.task(0)->running(); }));
  EXPECT_EQ(status(id).dump().find(kGrant), std::string::npos);
}

TEST_F(TaskTable, AnotherAgentsTaskIsUnknown) {
  const auto id = start();
  EXPECT_EQ(now("ui_task_status", {{"task_id", id}}, "agent-b"), std::unexpected(std::string(kUnknownTaskText)));
  EXPECT_EQ(now("cancel_ui_task", {{"task_id", id}}, "agent-b"), std::unexpected(std::string(kUnknownTaskText)));
  EXPECT_FALSE(loops.task(0)->cancel.load());
  EXPECT_EQ(status(id)["status"], "running");
}

TEST_F(TaskTable, ACancelStopsTheTaskAtTheNextTickAndDropsItsLoop) {
  const auto id = start();
  const auto task = loops.task(0);
  auto out = now("cancel_ui_task", {{"task_id", id}});
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["status"], "running");
  EXPECT_FALSE(manager->owns(task));  // its steps are refused from now on
  EXPECT_TRUE(manager->busy());
  tick();
  ASSERT_TRUE(eventually([&] { return !task->running(); }));
  const auto final = status(id);
  EXPECT_EQ(final["status"], "cancelled");
  EXPECT_EQ(final["reason"], kStoppedReason);
  EXPECT_FALSE(final.contains("observation"));
  EXPECT_EQ(final["elapsed_ms"], kTaskTick.count());
  EXPECT_TRUE(eventually([&] { return loops.dropped(0); }));
  EXPECT_FALSE(manager->busy());
  // Cancelling a stopped task changes nothing.
  EXPECT_EQ(now("cancel_ui_task", {{"task_id", id}}), Outcome(final));
}

TEST_F(TaskTable, ACancelWithAWaitAsksTheCallerToWait) {
  const auto id = start();
  auto answer = call("cancel_ui_task", {{"task_id", id}, {"wait_ms", 1000}});
  ASSERT_TRUE(std::holds_alternative<Waiting>(answer));
  EXPECT_EQ(std::get<Waiting>(answer).wait, 1000ms);
  EXPECT_TRUE(std::get<Waiting>(answer).task->cancel.load());
}

TEST_F(TaskTable, TheTimeLimitStopsATaskInTheMiddleOfAStep) {
  const auto id = start(request({{"timeout_ms", 1000}}));
  const auto task = loops.task(0);
  for (int i = 0; i < 19; ++i) tick();
  EXPECT_TRUE(task->running());
  EXPECT_TRUE(manager->owns(task));
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(kTaskTick - 1ms);
  EXPECT_TRUE(manager->owns(task));
  clock.advance(1ms);
  EXPECT_FALSE(manager->owns(task));  // the limit holds for its steps at once
  ASSERT_TRUE(eventually([&] { return !task->running(); }));
  const auto final = status(id);
  EXPECT_EQ(final["status"], "timed_out");
  EXPECT_EQ(final["reason"], kStoppedReason);
  EXPECT_EQ(final["elapsed_ms"], 1000);
  EXPECT_FALSE(final.contains("observation"));
  EXPECT_TRUE(eventually([&] { return loops.dropped(0); }));
}

TEST_F(TaskTable, ALoopErrorEndsTheTaskNeedingHelp) {
  const auto id = start();
  loops.end(0, std::unexpected(std::string("The desktop link closed")));
  ASSERT_TRUE(eventually([&] { return status(id)["status"] == "needs_help"; }));
  EXPECT_EQ(status(id)["reason"], "The desktop link closed");
  EXPECT_EQ(status(id)["text"], "UI task " + id + ": needs_help. The desktop link closed");
  EXPECT_FALSE(loops.dropped(0));
}

TEST_F(TaskTable, TheSixtyFifthTaskRemovesTheOldestStoppedOne) {
  std::vector<std::string> ids;
  for (std::size_t n = 0; n < kMaxTasks + 1; ++n) {
    ids.push_back(start(request({{"request_id", "r" + std::to_string(n)}})));
    loops.end(n, std::unexpected(std::string("stuck")));
    ASSERT_TRUE(eventually([&] { return !loops.task(n)->running(); }));
  }
  EXPECT_EQ(now("ui_task_status", {{"task_id", ids[0]}}), std::unexpected(std::string(kUnknownTaskText)));
  EXPECT_EQ(status(ids[1])["status"], "needs_help");
  EXPECT_EQ(status(ids.back())["status"], "needs_help");
  // Its request id is free again.
  EXPECT_NE(start(request({{"request_id", "r0"}})), ids[0]);
}

account::ui::Observation observation_with_id(std::string id) {
  account::ui::Observation o;
  o.id = std::move(id);
  o.tree.app = "Editor";
  return o;
}

TEST_F(TaskTable, HandoverGivesAStoppedTasksObservationOnceToItsAgent) {
  start();
  const auto task = loops.task(0);
  task->keep_observation(observation_with_id("o1"));
  EXPECT_FALSE(manager->handover("agent-a", "o1"));  // still running
  loops.end(0, std::unexpected(std::string("stuck")));
  ASSERT_TRUE(eventually([&] { return !task->running(); }));
  EXPECT_FALSE(manager->handover("agent-b", "o1"));
  EXPECT_FALSE(manager->handover("agent-a", "o2"));
  auto handed = manager->handover("agent-a", "o1");
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->id, "o1");
  EXPECT_EQ(handed->tree.app, "Editor");
  EXPECT_FALSE(manager->handover("agent-a", "o1"));
}

TEST_F(TaskTable, OwnsOnlyTheVeryRecord) {
  start();
  const auto task = loops.task(0);
  auto twin = std::make_shared<Task>(task->id(), task->agent(), task->spec(), clock);
  EXPECT_TRUE(manager->owns(task));
  EXPECT_FALSE(manager->owns(twin));
  EXPECT_FALSE(manager->owns(nullptr));
}

TEST_F(TaskTable, TheBadgeSeesAndCancelsOnlyTheLastTask) {
  const auto first = start();
  loops.end(0, std::unexpected(std::string("stuck")));
  ASSERT_TRUE(eventually([&] { return !loops.task(0)->running(); }));
  EXPECT_EQ(local_status(local), nullptr);  // the last task stopped
  EXPECT_EQ(local_cancel(local, first), std::unexpected(std::string(kNoLongerActiveText)));

  const auto second = start(request({{"request_id", "r2"}, {"goal", "Save the form"}}));
  EXPECT_EQ(local_status(local), (json::Value{{"goal", "Save the form"}, {"stopping", false}, {"task_id", second}}));
  EXPECT_EQ(local_cancel(local, first), std::unexpected(std::string(kNoLongerActiveText)));
  EXPECT_EQ(local_cancel(local, second), (std::expected<void, std::string>()));
  EXPECT_EQ(local_status(local), (json::Value{{"goal", "Save the form"}, {"stopping", true}, {"task_id", second}}));
  tick();
  ASSERT_TRUE(eventually([&] { return !loops.task(1)->running(); }));
  EXPECT_EQ(status(second)["status"], "cancelled");
  EXPECT_EQ(local_status(local), nullptr);
  EXPECT_EQ(local_cancel(local, second), std::unexpected(std::string(kNoLongerActiveText)));
}

TEST_F(TaskTable, ATaskIsTheLastOnlyOfTheRecordItsTableWasGiven) {
  auto [tx, rx] = rt::Channel<TaskStep>::bounded(kStepQueue);
  LocalTask other_local;
  quillory_testing::ScriptedLoops other_loops;
  Manager other(std::move(tx), {.clock = &clock, .executor = runtime.executor(), .connect = other_loops.connect(),
                                .local = &other_local});
  const auto mine = start();
  auto theirs = other.command_waiting("agent-a", "run_ui_task", request(), grant());
  ASSERT_TRUE(std::holds_alternative<Outcome>(theirs));
  const auto their_id = std::get<Outcome>(theirs).value()["task_id"].get<std::string>();
  EXPECT_EQ(local_status(local)["task_id"], mine);
  EXPECT_EQ(local_status(other_local)["task_id"], their_id);
  EXPECT_EQ(local_cancel(local, their_id), std::unexpected(std::string(kNoLongerActiveText)));
  other.cancel_all();
  ASSERT_TRUE(eventually([&] {
    if (clock.wait_for_timers(1, 100ms)) clock.advance(kTaskTick);
    return !other_loops.task(0)->running();
  }));
}

// Control loops that end their own task "completed" when the test releases
// them. The finish runs on the blocking pool: when the task body stops the
// task, the loop's finish may already be under way on another thread, as the
// real loop's is on its own strand. Then each loop waits until the body
// drops it.
class SelfEndingLoops {
 public:
  struct Round {
    std::shared_ptr<Task> task;
    std::binary_semaphore gate{0};
    std::atomic<bool> released{false};
    std::atomic<bool> waiting{false};  // the finish waits for the gate
    std::atomic<int> finished{-1};     // what the loop's finish returned, once it has
    std::atomic<bool> gone{false};     // the loop has unwound
    std::optional<rt::OneshotSender<int>> hold;  // keeps the loop's last wait open

    void release() {
      if (!released.exchange(true)) gate.release();
    }
  };

  Connect connect() {
    return [s = s_](Grant) -> std::expected<Loop, std::string> {
      return Loop([s](std::shared_ptr<Task> task, rt::Sender<TaskStep>) {
        auto r = std::make_shared<Round>();
        r->task = task;
        {
          std::lock_guard lock(s->mu);
          s->rounds.push_back(r);
        }
        return run(r, std::move(task));
      });
    };
  }
  // Round `n` (in start order), once its finish waits for the gate.
  std::shared_ptr<Round> round(std::size_t n) {
    if (!eventually([&] { return count() > n && at(n)->waiting.load(); })) return nullptr;
    return at(n);
  }
  std::size_t count() const {
    std::lock_guard lock(s_->mu);
    return s_->rounds.size();
  }
  std::shared_ptr<Round> at(std::size_t n) const {
    std::lock_guard lock(s_->mu);
    return s_->rounds[n];
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<std::shared_ptr<Round>> rounds;  // guarded by mu
  };
  struct Gone {
    Round& r;
    ~Gone() { r.gone.store(true); }
  };

  static boost::asio::awaitable<std::expected<void, std::string>> run(std::shared_ptr<Round> r,
                                                                      std::shared_ptr<Task> task) {
    Gone gone{*r};
    auto [tx, rx] = rt::Oneshot<int>::make();
    r->hold.emplace(std::move(tx));
    // Captures by reference: g++ 12 may destroy a temporary of a co_await
    // twice, and the frame waits for the blocking call, also when cancelled.
    co_await rt::spawn_blocking([&] {
      r->waiting.store(true);
      r->gate.acquire();
      const json::Value screen{{"app", "Editor"}, {"window", "Form"}, {"observation_id", "o9"},
                               {"elements", json::Value::array()}};
      r->finished.store(task->finish("completed", account::ui_tasks::kCompletedText, screen) ? 1 : 0);
    });
    (void)co_await rx.recv();
    co_return std::expected<void, std::string>{};
  }

  std::shared_ptr<State> s_ = std::make_shared<State>();
};

class RacingEnds : public TableTest<SelfEndingLoops> {
 protected:
  RacingEnds() : TableTest(false) {}
  ~RacingEnds() override {
    // Every body stops at its next look and drops its loop; nothing may
    // outlive the runtime's clock.
    manager->cancel_all();
    for (std::size_t n = 0; n < loops.count(); ++n) {
      const auto r = loops.at(n);
      r->release();
      tick_until([&] { return r->gone.load(); });
    }
  }
};

// Which end of a cancelled task is tried first: the loop's own "completed",
// the task body's "cancelled" at its next look, or both at once from two
// threads.
enum class Order { LoopFirst, BodyFirst, AtOnce };

TEST_F(RacingEnds, TheFirstEndOfACancelledTaskStandsAndIsReportedOnce) {
  struct Case {
    Order order;
    int rounds;
    const char* name;
  };
  const std::vector<Case> cases{
      {Order::LoopFirst, 1, "loop first"}, {Order::BodyFirst, 1, "body first"}, {Order::AtOnce, 300, "at once"}};
  std::size_t n = 0;
  for (const auto& c : cases) {
    for (int i = 0; i < c.rounds; ++i, ++n) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(i));
      auto started = manager->command_waiting("agent-a", "run_ui_task",
                                              request({{"request_id", "r" + std::to_string(n)}}), grant());
      ASSERT_TRUE(std::holds_alternative<Outcome>(started) && std::get<Outcome>(started));
      const std::string id = (*std::get<Outcome>(started))["task_id"].get<std::string>();
      const auto r = loops.round(n);
      ASSERT_NE(r, nullptr);
      const auto task = r->task;
      auto cancelled = manager->command_waiting("agent-a", "cancel_ui_task", {{"task_id", id}}, std::nullopt);
      ASSERT_TRUE(std::holds_alternative<Outcome>(cancelled) && std::get<Outcome>(cancelled));
      EXPECT_EQ((*std::get<Outcome>(cancelled))["status"], "running");
      ASSERT_TRUE(clock.wait_for_timers(1));  // the body waits for its next look

      // The first status that is not "running", as a caller waiting for the
      // end reads and reports it.
      std::optional<json::Value> reported;
      const auto look = [&] {
        json::Value now = task->answer();
        if (!reported && now["status"] != "running") reported = std::move(now);
      };
      // Both ends have been tried: the loop's finish returned, and the body,
      // which drops the loop after its own finish, has dropped it.
      const auto tried = [&] { return r->finished.load() != -1 && r->gone.load(); };
      const auto both_tried = [&] {
        look();
        return tried();
      };
      switch (c.order) {
        case Order::LoopFirst:
          r->release();
          ASSERT_TRUE(eventually([&] { return r->finished.load() != -1; }));
          look();
          clock.advance(kTaskTick);
          break;
        case Order::BodyFirst:
          clock.advance(kTaskTick);
          ASSERT_TRUE(eventually([&] { return !task->running(); }));
          look();
          r->release();
          break;
        case Order::AtOnce: {
          std::latch go(3);
          std::atomic<bool> over{false};
          std::thread reader([&] {  // reads as often as it can while the two ends race
            go.arrive_and_wait();
            while (!over.load()) look();
          });
          std::thread loop_end([&] {
            go.arrive_and_wait();
            r->release();
          });
          std::thread body_end([&] {
            go.arrive_and_wait();
            clock.advance(kTaskTick);
          });
          const bool ended = eventually(tried);
          over.store(true);
          reader.join();
          loop_end.join();
          body_end.join();
          ASSERT_TRUE(ended);
          break;
        }
      }
      ASSERT_TRUE(eventually(both_tried));
      ASSERT_TRUE(reported);
      const json::Value kept = task->answer();
      ASSERT_EQ(kept, *reported);  // never changed once it was seen
      const bool loop_won = r->finished.load() == 1;
      if (c.order != Order::AtOnce) {
        EXPECT_EQ(loop_won, c.order == Order::LoopFirst);
      }
      const std::string word = loop_won ? "completed" : "cancelled";
      const std::string reason(loop_won ? account::ui_tasks::kCompletedText : kStoppedReason);
      ASSERT_EQ(kept["status"], word);
      ASSERT_EQ(kept["reason"], reason);
      ASSERT_EQ(kept["text"], "UI task " + id + ": " + word + ". " + reason);
      ASSERT_EQ(kept.contains("observation"), loop_won);
      EXPECT_FALSE(manager->busy());
    }
  }
}

}  // namespace
}  // namespace quillory::agent::ui_tasks
