// The steps, screen waits and control loop of a UI task, against a scripted
// agent worker on the far end of a real step channel and a scripted planner,
// all on a ManualClock.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/agent/planner/ui_tasks.h"
#include "base/rt/clock.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace quillory::account::ui_tasks {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// An observe_ui answer of the test form: a name field and Save, and the
// label "Saved" once saved. `screen` is the element fingerprint.
json::Value form(std::string screen, bool saved = false, std::string app = "Editor") {
  json::Value elements = json::Value::array();
  elements.push_back({{"id", "e1"}, {"role", "Text"}, {"label", "Name"}, {"actions", {"TYPE_TEXT"}}});
  elements.push_back({{"id", "e2"}, {"role", "Button"}, {"label", "Save"}, {"actions", {"CLICK", "FOCUS"}}});
  if (saved) elements.push_back({{"id", "e3"}, {"role", "Label"}, {"label", "Saved"}, {"actions", json::Value::array()}});
  return {{"app", std::move(app)}, {"window", "Form"},     {"screen", std::move(screen)}, {"observation_id", "o1"},
          {"elements", elements},  {"observation_ms", 5}, {"cover_ms", 2}};
}

json::Value request(json::Value extra = json::Value::object()) {
  json::Value args{{"goal", "Type Ada into Name and save"},
                   {"expected_app", "Editor"},
                   {"success", {{"role", "Label"}, {"label", "Saved"}}},
                   {"text_values", {"Ada"}}};
  for (auto& [k, v] : extra.items()) {
    if (v.is_null()) {
      args.erase(k);
    } else {
      args[k] = v;
    }
  }
  return args;
}

Spec spec_of(json::Value extra = json::Value::object()) {
  auto spec = read_spec(request(std::move(extra)));
  EXPECT_TRUE(spec) << spec.error();
  return *spec;
}

struct Seen {
  std::string tool;
  json::Value args;
  Ms at;  // since the desk was set up
};

// The far end of the step channel: answers each step from `answer`, in
// channel order, and records it.
class Desk {
 public:
  using Answer = std::function<StepResult(std::string_view tool, const json::Value& args)>;

  explicit Desk(Spec spec) : task(std::make_shared<Task>("t1", "agent-1", std::move(spec), clock)) {
    auto [tx, rx] = rt::Channel<TaskStep>::bounded(kStepQueue);
    steps = std::move(tx);
    rx_.emplace(std::move(rx));
    origin_ = clock.now();
  }
  ~Desk() { worker_.reset(); }

  // Starts answering steps.
  void serve(Answer a) {
    answer_ = std::move(a);
    worker_.emplace(rt::spawn(runtime, run(std::move(*rx_)), "scripted-worker"));
  }

  // Runs `op` to its end on the runtime, moving the clock to each timer.
  template <class T>
  T drive(asio::awaitable<T> op, std::function<void(rt::Clock::duration)> tick = {}) {
    std::optional<T> out;
    quillory_testing::drive_clock_until_done(clock, [&] { out.emplace(runtime.block_on(std::move(op))); }, tick);
    return std::move(*out);
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<Seen> seen(std::string_view tool) {
    std::vector<Seen> out;
    for (auto& s : seen())
      if (s.tool == tool) out.push_back(s);
    return out;
  }
  Ms now() const { return std::chrono::duration_cast<Ms>(clock.now() - origin_); }

  Steps line() { return Steps{task, steps, &clock}; }

  rt::ManualClock clock;
  rt::Runtime runtime{{.worker_threads = 2}};
  std::shared_ptr<Task> task;
  StepSender steps;
  std::optional<rt::Receiver<TaskStep>> rx_;

 private:
  asio::awaitable<void> run(rt::Receiver<TaskStep> rx) {
    while (auto step = co_await rx.recv()) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back({std::string(step->tool), step->args, now()});
      }
      (void)step->reply.send(answer_(step->tool, step->args));
    }
  }

  rt::Clock::time_point origin_;
  Answer answer_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::optional<rt::Task<void>> worker_;
};

StepResult fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Answers every step with the next of `screens`; the last one stays.
Desk::Answer in_turn(std::deque<json::Value> screens) {
  return [screens = std::move(screens)](std::string_view, const json::Value&) mutable {
    json::Value s = screens.front();
    if (screens.size() > 1) screens.pop_front();
    return StepResult(s);
  };
}

// ---------------------------------------------------------------- steps

TEST(TaskStep, SentAfterCancelOrTimeOutNothingReachesTheWorker) {
  for (bool timed_out : {false, true}) {
    Desk desk(spec_of());
    desk.serve([](std::string_view, const json::Value&) { return StepResult(json::Value::object()); });
    if (timed_out) {
      desk.clock.advance(30s);
    } else {
      desk.task->cancel = true;
    }
    auto s = desk.line();
    const auto out = desk.runtime.block_on(observe(s));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), kStepStoppedText);
    EXPECT_TRUE(desk.seen().empty());
    EXPECT_EQ(desk.task->answer()["summary"]["reads"], nullptr);
  }
}

TEST(TaskStep, WorkerGoneOrStepDropped) {
  Desk gone(spec_of());
  gone.rx_.reset();
  auto s = gone.line();
  auto out = gone.runtime.block_on(gone.task->step(s.sender, "observe_ui", json::Value::object()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), kLinkClosedText);

  // A worker that takes the step and drops its reply unanswered.
  Desk dropping(spec_of());
  auto rx = std::move(*dropping.rx_);
  auto taker = rt::spawn(
      dropping.runtime,
      [](rt::Receiver<TaskStep> rx) -> asio::awaitable<void> {
        while (auto step = co_await rx.recv()) step.reset();
      }(std::move(rx)),
      "dropping-worker");
  auto d = dropping.line();
  out = dropping.runtime.block_on(dropping.task->step(d.sender, "observe_ui", json::Value::object()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), kStepInterruptedText);
}

TEST(TaskStep, ObserveArgumentsAndCounters) {
  Desk desk(spec_of({{"display", 2}}));
  std::vector<json::Value> answers{
      {{"observation_ms", 12}, {"cover_ms", 7}},
      {{"observation_ms", 12.5}, {"cover_ms", -3}},
      {{"observation_ms", -3}},
      {{"observation_ms", 4}, {"cover_ms", 100}},
  };
  std::size_t next = 0;
  desk.serve([&](std::string_view, const json::Value&) { return StepResult(answers.at(next++)); });
  auto s = desk.line();
  EXPECT_EQ(observe_args(*desk.task), (json::Value{{"display", 2}}));
  ASSERT_TRUE(desk.runtime.block_on(observe(s)));
  ASSERT_TRUE(desk.runtime.block_on(observe(s)));
  desk.task->uncovered = true;
  EXPECT_EQ(observe_args(*desk.task), (json::Value{{"display", 2}, {"uncovered", true}}));
  ASSERT_TRUE(desk.runtime.block_on(observe(s)));
  ASSERT_TRUE(desk.runtime.block_on(observe_fast(s)));  // cover_ms is not counted

  const auto seen = desk.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].args, (json::Value{{"display", 2}}));
  EXPECT_EQ(seen[2].args, (json::Value{{"display", 2}, {"uncovered", true}}));
  EXPECT_EQ(seen[3].args, (json::Value{{"display", 2}}));
  for (const auto& s : seen) EXPECT_EQ(s.tool, "observe_ui");
  const json::Value summary = desk.task->answer()["summary"];
  EXPECT_EQ(summary["observe_ms"], 16);
  EXPECT_EQ(summary["cover_ms"], 7);
  EXPECT_EQ(summary["reads"], 4);
}

TEST(ScreenIdentity, SameScreenAndScreenKey) {
  json::Value a = form("s1");
  json::Value other_id = a;
  other_id["observation_id"] = "o2";
  json::Value other_screen = form("s2");
  json::Value other_title = a;
  other_title["window"] = "Form (edited)";
  json::Value no_fp = a;
  no_fp.erase("screen");
  json::Value no_fp_same = no_fp;
  no_fp_same["observation_id"] = "o3";
  json::Value no_fp_changed = no_fp;
  no_fp_changed["elements"][0]["value"] = "Ada";
  json::Value fp_differs_elements_same = form("s9");  // one side without a fingerprint: elements decide

  struct Case {
    const char* name;
    const json::Value& x;
    const json::Value& y;
    bool same;
  };
  const std::vector<Case> cases{
      {"only the observation id differs", a, other_id, true},
      {"another fingerprint", a, other_screen, false},
      {"another window title", a, other_title, false},
      {"both without fingerprint, equal elements", no_fp, no_fp_same, true},
      {"both without fingerprint, a changed value", no_fp, no_fp_changed, false},
      {"one without fingerprint, equal elements", no_fp, fp_differs_elements_same, true},
      {"one without fingerprint, other elements", no_fp_changed, a, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_screen(c.x, c.y), c.same) << c.name;
    EXPECT_EQ(same_screen(c.y, c.x), c.same) << c.name;
  }
  EXPECT_EQ(screen_key(a), screen_key(other_id));
  EXPECT_NE(screen_key(a), screen_key(other_screen));
  EXPECT_NE(screen_key(a), screen_key(other_title));
  EXPECT_EQ(screen_key(no_fp), screen_key(no_fp_same));
  EXPECT_NE(screen_key(no_fp), screen_key(no_fp_changed));
  EXPECT_NE(screen_key(a), screen_key(json::Value::object()));
}

TEST(ScreenIdentity, WithoutSpentRemovesOnlyTheSpentOperation) {
  json::Value obs = form("s1");
  obs["elements"].push_back({{"id", "e4"}, {"role", "Button"}, {"label", "Save"}, {"actions", {"FOCUS", "CLICK"}}});
  obs["elements"].push_back({{"id", "e5"}, {"role", "Button"}, {"label", "Save as"}, {"actions", {"CLICK"}}});
  obs["elements"].push_back({{"id", "e6"}, {"role", "Button"}, {"actions", {"CLICK"}}});
  obs["elements"].push_back({{"id", "e7"}, {"role", "Button"}, {"label", 3}, {"actions", {"CLICK"}}});
  obs["elements"].push_back({{"id", "e8"}, {"role", "Link"}, {"label", "Save"}, {"actions", {"CLICK"}}});
  obs["elements"].push_back({{"id", "e9"}, {"role", "Button"}, {"label", "Save"}, {"actions", "CLICK"}});
  const json::Value before = obs;

  EXPECT_EQ(without_spent(obs, {}), obs);
  const json::Value pruned = without_spent(obs, {{"Button", "Save", "CLICK"}});
  EXPECT_EQ(obs, before);  // the input is not changed
  const auto actions = [&](std::size_t i) { return pruned["elements"][i]["actions"]; };
  EXPECT_EQ(actions(1), json::Value({"FOCUS"}));
  EXPECT_EQ(actions(2), json::Value({"FOCUS"}));
  EXPECT_EQ(actions(0), json::Value({"TYPE_TEXT"}));
  EXPECT_EQ(actions(3), json::Value({"CLICK"}));  // another label
  EXPECT_EQ(actions(4), json::Value({"CLICK"}));  // no label
  EXPECT_EQ(actions(5), json::Value({"CLICK"}));  // a label that is not a string
  EXPECT_EQ(actions(6), json::Value({"CLICK"}));  // another role
  EXPECT_EQ(actions(7), json::Value("CLICK"));    // not an array
  EXPECT_EQ(without_spent(json::Value{{"elements", 5}}, {{"Button", "Save", "CLICK"}}), (json::Value{{"elements", 5}}));
}

// ---------------------------------------------------------------- waits

TEST(Transition, StableOneEndsAtTheFirstDifferentScreen) {
  Desk desk(spec_of());
  desk.serve(in_turn({form("a"), form("a"), form("b"), form("c")}));
  auto s = desk.line();
  auto out = desk.drive(transition(s, form("a"), 600ms, 100ms, 1));
  ASSERT_TRUE(std::holds_alternative<Observed>(out));
  EXPECT_EQ(std::get<Observed>(out).observation["screen"], "b");
  const auto seen = desk.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].at, 60ms);
  EXPECT_EQ(seen[1].at, 160ms);
  EXPECT_EQ(seen[2].at, 260ms);
  EXPECT_EQ(seen[0].args, (json::Value{{"display", 1}}));
}

TEST(Transition, StableTwoNeedsTwoEqualDifferentScreens) {
  Desk desk(spec_of());
  desk.serve(in_turn({form("b"), form("c"), form("c"), form("d")}));
  auto s = desk.line();
  auto out = desk.drive(transition(s, form("a"), 2500ms, 100ms, 2));
  ASSERT_TRUE(std::holds_alternative<Observed>(out));
  EXPECT_EQ(std::get<Observed>(out).observation["screen"], "c");
  EXPECT_EQ(desk.seen().size(), 3u);
}

TEST(Transition, AStillScreenCostsTheLongestWaitThenAFullLookWhenUncovered) {
  for (bool uncovered : {false, true}) {
    Desk desk(spec_of());
    desk.task->uncovered = uncovered;
    desk.serve([](std::string_view, const json::Value&) { return StepResult(form("a")); });
    auto s = desk.line();
    auto out = desk.drive(transition(s, form("a"), 600ms, 100ms, 1));
    ASSERT_TRUE(std::holds_alternative<Observed>(out));
    const auto seen = desk.seen();
    // 60, 160, ... 660 ms: the first look at or past 600 ms ends the wait.
    ASSERT_EQ(seen.size(), uncovered ? 8u : 7u);
    EXPECT_EQ(seen[6].at, 660ms);
    if (uncovered) EXPECT_EQ(seen[7].args, (json::Value{{"display", 1}, {"uncovered", true}}));
    EXPECT_EQ(seen[5].args, (json::Value{{"display", 1}}));
  }
}

TEST(Transition, SuccessDuringTheWaitFinishesTheTask) {
  Desk desk(spec_of());
  desk.serve(in_turn({form("a"), form("saved", true)}));
  auto s = desk.line();
  auto out = desk.drive(transition(s, form("a"), 2500ms, 100ms, 2));
  EXPECT_TRUE(std::holds_alternative<Completed>(out));
  const json::Value status = desk.task->answer();
  EXPECT_EQ(status["status"], "completed");
  EXPECT_EQ(status["reason"], kCompletedText);
  EXPECT_EQ(desk.seen().size(), 2u);
}

TEST(Settle, FivePollsWithTwoSecondsOneWithNone) {
  struct Case {
    Ms left;
    std::vector<Ms> at;
  };
  for (const auto& c : {Case{2000ms, {0ms, 400ms, 800ms, 1200ms, 1600ms, 1600ms}}, Case{0ms, {0ms, 0ms}},
                        Case{1000ms, {0ms, 400ms, 800ms, 800ms}}}) {
    Desk desk(spec_of());
    desk.task->uncovered = true;  // tells the full look from the fast ones
    desk.serve([](std::string_view, const json::Value&) { return StepResult(form("a")); });
    auto s = desk.line();
    auto out = desk.drive(settle(s, form("a"), c.left));
    ASSERT_TRUE(std::holds_alternative<Observed>(out)) << c.left.count();
    const auto seen = desk.seen();
    ASSERT_EQ(seen.size(), c.at.size()) << c.left.count();
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].at, c.at[i]) << c.left.count() << " look " << i;
      EXPECT_EQ(seen[i].args.contains("uncovered"), i + 1 == seen.size());
    }
  }
}

TEST(Settle, ChangedOrCompleted) {
  Desk desk(spec_of());
  desk.serve(in_turn({form("a"), form("b")}));
  auto s = desk.line();
  EXPECT_TRUE(std::holds_alternative<Changed>(desk.drive(settle(s, form("a"), 2s))));
  EXPECT_EQ(desk.seen().size(), 2u);

  Desk done(spec_of());
  done.serve([](std::string_view, const json::Value&) { return StepResult(form("a", true)); });
  auto d = done.line();
  EXPECT_TRUE(std::holds_alternative<Completed>(done.drive(settle(d, form("a"), 2s))));
  EXPECT_EQ(done.task->answer()["status"], "completed");
}

// ---------------------------------------------------------------- the control loop

using Choice = std::optional<std::expected<uvo::Decision, std::string>>;

Choice decide(std::string op, std::string target = {}, std::optional<std::string> text = std::nullopt) {
  return uvo::Decision{.target_confidence = std::nullopt,
                       .operation = std::move(op),
                       .target = std::move(target),
                       .text = std::move(text),
                       .confidence = 0.9,
                       .inference_ms = 30};
}
Choice refuse(std::string text) { return std::unexpected(std::move(text)); }
const Choice kNoAnswer = std::nullopt;  // no answer within the step time

// The planner double: answers the n-th question (from 0) with `plan`.
class ScriptedPlanner final : public Planner {
 public:
  using Plan = std::function<Choice(std::size_t n, const json::Value& observation)>;
  struct Log {
    std::mutex mu;
    std::vector<json::Value> asked;          // the observations it was shown
    std::vector<std::vector<json::Value>> recent;  // the recent actions it was shown
    std::size_t texts = 0;
  };

  ScriptedPlanner(Plan plan, rt::Clock& clock, std::shared_ptr<Log> log,
                  std::expected<std::string, std::string> text = std::unexpected(std::string(uvo::kNoTextProviderText)))
      : plan_(std::move(plan)), clock_(clock), log_(std::move(log)), text_(std::move(text)) {}

  asio::awaitable<Choice> choose(const json::Value& observation, const uvo::Inputs& in, double,
                                 rt::Clock::duration left) override {
    std::size_t n = 0;
    {
      std::lock_guard lock(log_->mu);
      n = log_->asked.size();
      log_->asked.push_back(observation);
      log_->recent.emplace_back(in.recent_actions.begin(), in.recent_actions.end());
    }
    ++calls_;
    Choice c = plan_(n, observation);
    if (!c) co_await rt::sleep_for(clock_, left);  // thinks until the deadline
    co_return c;
  }
  asio::awaitable<std::expected<std::string, std::string>> text(std::string_view, const json::Value&,
                                                                std::string_view) override {
    std::lock_guard lock(log_->mu);
    ++log_->texts;
    co_return text_;
  }
  std::uint64_t take_calls() override { return std::exchange(calls_, 0); }
  std::uint64_t cost_nanos() const override { return 2100000; }

 private:
  Plan plan_;
  rt::Clock& clock_;
  std::shared_ptr<Log> log_;
  std::expected<std::string, std::string> text_;
  std::uint64_t calls_ = 0;
};

// A form application behind the scripted worker: TYPE_TEXT on the name
// field sets its value, CLICK on Save shows "Saved"; `act` may answer
// instead. Every change gives a new fingerprint.
struct FakeForm {
  std::string app = "Editor";
  std::string name;
  bool saved = false;
  int version = 0;
  bool moving = false;  // every look shows a new screen
  std::function<std::optional<StepResult>(const json::Value& args)> act;
  std::function<std::optional<StepResult>(std::string_view tool, const json::Value& args)> other;

  json::Value look() {
    if (moving) ++version;
    json::Value obs = form("v" + std::to_string(version), saved, app);
    if (!name.empty()) obs["elements"][0]["value"] = name;
    return obs;
  }

  Desk::Answer answer() {
    return [this](std::string_view tool, const json::Value& args) -> StepResult {
      if (other) {
        if (auto r = other(tool, args)) return *r;
      }
      if (tool == "observe_ui") return look();
      if (tool != "act_on_element") return json::Value{{"ok", true}};
      if (act) {
        if (auto r = act(args)) return *r;
      }
      if (args["element_id"] == "e1" && args["operation"] == "TYPE_TEXT") {
        name = args["text"];
        ++version;
      } else if (args["element_id"] == "e2" && args["operation"] == "CLICK") {
        saved = true;
        ++version;
      }
      return json::Value{{"outcome", {{"verified", true}}}};
    };
  }
};

struct Played {
  std::expected<void, std::string> result;
  json::Value status;
  std::shared_ptr<ScriptedPlanner::Log> planner;
  std::vector<Seen> steps;
};

Played play(Desk& desk, FakeForm& app, ScriptedPlanner::Plan plan,
            std::expected<std::string, std::string> text = std::unexpected(std::string(uvo::kNoTextProviderText)),
            std::function<void(rt::Clock::duration)> tick = {}) {
  desk.serve(app.answer());
  auto log = std::make_shared<ScriptedPlanner::Log>();
  auto planner = std::make_unique<ScriptedPlanner>(std::move(plan), desk.clock, log, std::move(text));
  auto result = desk.drive(control(desk.task, desk.steps, std::move(planner), desk.clock), std::move(tick));
  return {std::move(result), desk.task->answer(), log, desk.seen()};
}

std::size_t count(const std::vector<Seen>& steps, std::string_view tool) {
  return static_cast<std::size_t>(std::ranges::count(steps, tool, &Seen::tool));
}

TEST(Control, TypesClicksSaveAndCompletesWithTraceAndCounters) {
  Desk desk(spec_of());
  FakeForm app;
  auto out = play(desk, app, [](std::size_t n, const json::Value&) {
    return n == 0 ? decide("TYPE_TEXT", "e1", "Ada") : decide("CLICK", "e2");
  });
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(out.status["status"], "completed") << out.status.dump();
  EXPECT_EQ(out.status["reason"], kCompletedText);
  EXPECT_EQ(out.status["steps"], 2);
  EXPECT_EQ(app.name, "Ada");
  ASSERT_EQ(out.status["trace"].size(), 2u);
  EXPECT_EQ(out.status["trace"][0], (json::Value{{"step", 1},
                                                 {"operation", "TYPE_TEXT"},
                                                 {"element_id", "e1"},
                                                 {"role", "Text"},
                                                 {"confidence", 0.9},
                                                 {"target_confidence", nullptr},
                                                 {"inference_ms", 30},
                                                 {"execution_ms", 0},
                                                 {"ok", true},
                                                 {"text_value", 1}}));
  EXPECT_EQ(out.status["trace"][1]["operation"], "CLICK");
  EXPECT_EQ(out.status["trace"][1]["step"], 2);
  const json::Value summary = out.status["summary"];
  EXPECT_EQ(summary["uvo_calls"], 2);
  EXPECT_EQ(summary["inference_ms"], 60);
  EXPECT_EQ(summary["native_actions"], 2);
  EXPECT_EQ(summary["cost_usd"], 0.0021);
  EXPECT_GE(summary["reads"].get<int>(), 3);

  const auto acts = desk.seen("act_on_element");
  ASSERT_EQ(acts.size(), 2u);
  EXPECT_EQ(acts[0].args,
            (json::Value{{"observation_id", "o1"}, {"element_id", "e1"}, {"operation", "TYPE_TEXT"}, {"text", "Ada"}}));
  EXPECT_EQ(acts[1].args, (json::Value{{"observation_id", "o1"}, {"element_id", "e2"}, {"operation", "CLICK"}}));
  // The planner saw the typing as a recent action, without ids and times.
  ASSERT_EQ(out.planner->recent.size(), 2u);
  EXPECT_EQ(out.planner->recent[1], (std::vector<json::Value>{{{"step", 1},
                                                               {"operation", "TYPE_TEXT"},
                                                               {"role", "Text"},
                                                               {"label", "Name"},
                                                               {"confidence", 0.9},
                                                               {"ok", true},
                                                               {"text_value", 1}}}));
}

struct Ending {
  const char* name;
  json::Value spec;
  ScriptedPlanner::Plan plan;
  std::string status;
  std::string reason;                         // the status reason; empty: the loop's error instead
  std::function<void(FakeForm&)> set_up = {};
  std::function<void(const Played&, Desk&)> check = {};
};

TEST(Control, Endings) {
  const std::string uncertain = "Uvo was uncertain: CLICK e2 (0.40 < 0.55); no new input was sent";
  const std::string consequence =
      "Uvo chose a consequential action (e2: send, submit, pay, delete or similar), and the goal does not clearly "
      "ask for it (authorized 0.20, needs 0.90); no new input was sent. Do this step yourself only if the user "
      "asked for it";
  const auto always = [](Choice c) { return [c](std::size_t, const json::Value&) { return c; }; };
  const std::vector<Ending> endings{
      {"the third identical choice is a loop", {{"step_timeout_ms", 60000}}, always(decide("CLICK", "e2")), "needs_help",
       std::string(kLoopText), [](FakeForm& f) { f.act = [](const json::Value&) { return StepResult(json::Value::object()); }; },
       [](const Played& p, Desk&) { EXPECT_EQ(count(p.steps, "act_on_element"), 2u); }},
      {"three actions without a change", {{"step_timeout_ms", 60000}},
       [](std::size_t n, const json::Value&) {
         return n == 0 ? decide("CLICK", "e2") : n == 1 ? decide("FOCUS", "e2") : decide("TYPE_TEXT", "e1", "Ada");
       },
       "needs_help", std::string(kNoEffectText),
       [](FakeForm& f) { f.act = [](const json::Value&) { return StepResult(json::Value::object()); }; },
       [](const Played& p, Desk&) {
         EXPECT_EQ(count(p.steps, "act_on_element"), 3u);
         ASSERT_EQ(p.planner->asked.size(), 3u);
         // Spent operations are hidden from the planner until the screen changes.
         EXPECT_EQ(p.planner->asked[1]["elements"][1]["actions"], json::Value({"FOCUS"}));
         EXPECT_EQ(p.planner->asked[2]["elements"][1]["actions"], json::Value::array());
         ASSERT_EQ(p.planner->recent[2].size(), 2u);
         for (const auto& r : p.planner->recent[2]) EXPECT_EQ(r["screen_changed"], false);
       }},
      {"a forbidden label", {{"forbidden_labels", {"save"}}}, always(decide("CLICK", "e2")), "needs_help",
       std::string(kForbiddenText), {}, [](const Played& p, Desk&) { EXPECT_EQ(count(p.steps, "act_on_element"), 0u); }},
      {"a consequential click without authorization", json::Value::object(), always(refuse(consequence)), "needs_help",
       consequence, {}, [](const Played& p, Desk&) { EXPECT_EQ(p.planner->asked.size(), 1u); }},
      {"uncertain on a fresh task: one short retry, then three in all", {{"step_timeout_ms", 60000}},
       always(refuse(uncertain)), "needs_help", uncertain, [](FakeForm& f) { f.moving = true; },
       [](const Played& p, Desk&) {
         EXPECT_EQ(p.planner->asked.size(), 4u);
         // The first wait ends at the first look past 1.5 s, the next one starts 60 ms later.
         ASSERT_GE(p.steps.size(), 9u);
         EXPECT_EQ(p.steps[7].at, 1560ms);
         EXPECT_EQ(p.steps[8].at, 1620ms);
       }},
      {"uncertain later: three retries", {{"step_timeout_ms", 60000}},
       [&](std::size_t n, const json::Value&) { return n == 0 ? decide("TYPE_TEXT", "e1", "Ada") : refuse(uncertain); },
       "needs_help", uncertain, [](FakeForm& f) { f.moving = true; },
       [](const Played& p, Desk&) { EXPECT_EQ(p.planner->asked.size(), 5u); }},
      {"uncertain, and the screen stays", json::Value::object(), always(refuse(uncertain)), "needs_help", uncertain, {},
       [](const Played& p, Desk&) { EXPECT_EQ(p.planner->asked.size(), 1u); }},
      {"DONE while the screen moves, then on a still one", json::Value::object(), always(decide("DONE")),
       "needs_help", std::string(kUnverifiedDoneText),
       [](FakeForm& f) {
         // The first settle look moves the screen once.
         f.other = [&f, looks = 0](std::string_view tool, const json::Value&) mutable -> std::optional<StepResult> {
           if (tool == "observe_ui" && ++looks == 2) ++f.version;
           return std::nullopt;
         };
       },
       [](const Played& p, Desk&) { EXPECT_EQ(p.planner->asked.size(), 2u); }},
      {"BLOCKED", json::Value::object(), always(decide("BLOCKED")), "needs_help", std::string(kBlockedText), {},
       [](const Played& p, Desk&) {
         EXPECT_EQ(p.planner->asked.size(), 1u);
         EXPECT_EQ(count(p.steps, "observe_ui"), 7u);  // the iteration's, five settle looks and a full one
       }},
      {"no answer within the step time", json::Value::object(), always(kNoAnswer), "needs_help",
       std::string(kNoChoiceText), {},
       [](const Played& p, Desk&) { EXPECT_EQ(p.status["summary"]["uvo_calls"], 1); }},
      {"WAIT on a screen still for 10 s", {{"step_timeout_ms", 60000}}, always(decide("WAIT")), "needs_help",
       std::string(kStillScreenText), {}, [](const Played& p, Desk& d) {
         EXPECT_EQ(p.planner->asked.size(), 5u);
         EXPECT_GE(d.now(), 10s);
       }},
      {"another application in front after activating",
       json::Value::object(), always(decide("CLICK", "e2")), "needs_help", std::string(kForegroundChangedText),
       [](FakeForm& f) { f.app = "Terminal"; },
       [](const Played& p, Desk&) {
         const auto activations = std::ranges::count(p.steps, "activate_app", &Seen::tool);
         ASSERT_EQ(activations, 1);
         EXPECT_EQ(p.steps[1].args, (json::Value{{"app", "Editor"}}));
         EXPECT_EQ(p.steps[2].at - p.steps[1].at, 250ms);
         EXPECT_EQ(p.status["steps"], 0);
         EXPECT_TRUE(p.planner->asked.empty());
       }},
      {"another application in front without activating", {{"activate", false}}, always(decide("CLICK", "e2")),
       "needs_help", std::string(kForegroundChangedText), [](FakeForm& f) { f.app = "Terminal"; },
       [](const Played& p, Desk&) { EXPECT_EQ(p.steps.size(), 1u); }},
      {"no application in front", {{"expected_app", nullptr}}, always(decide("CLICK", "e2")), "needs_help",
       std::string(kNoAppText), [](FakeForm& f) { f.app = "  "; }, {}},
      {"max_steps with a click that does nothing", {{"max_steps", 1}}, always(decide("CLICK", "e2")), "needs_help",
       std::string(kActionBudgetText),
       [](FakeForm& f) { f.act = [](const json::Value&) { return StepResult(json::Value::object()); }; },
       [](const Played& p, Desk&) { EXPECT_EQ(count(p.steps, "act_on_element"), 1u); }},
      {"max_steps with a click that saves", {{"max_steps", 1}}, always(decide("CLICK", "e2")), "completed",
       std::string(kCompletedText), {}, {}},
      {"an action error that is neither stale nor covered", json::Value::object(), always(decide("CLICK", "e2")),
       "running", "",
       [](FakeForm& f) { f.act = [](const json::Value&) { return fail("AI agent control is off on this machine."); }; },
       [](const Played& p, Desk&) {
         EXPECT_EQ(p.result.error(), "AI agent control is off on this machine.");
         EXPECT_EQ(p.status["trace"][0]["ok"], false);
         EXPECT_EQ(p.status["trace"][0]["error"], "AI agent control is off on this machine.");
         EXPECT_EQ(p.status["summary"]["native_actions"], 1);
       }},
      {"TYPE_TEXT without a text and no text provider", json::Value::object(), always(decide("TYPE_TEXT", "e1")),
       "running", "", {},
       [](const Played& p, Desk&) {
         EXPECT_EQ(p.result.error(), uvo::kNoTextProviderText);
         EXPECT_EQ(count(p.steps, "act_on_element"), 0u);
       }},
  };
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    Desk desk(spec_of(e.spec));
    FakeForm app;
    if (e.set_up) e.set_up(app);
    auto out = play(desk, app, e.plan);
    if (e.reason.empty()) {
      ASSERT_FALSE(out.result);
    } else {
      ASSERT_TRUE(out.result) << out.result.error();
      EXPECT_EQ(out.status["reason"], e.reason);
    }
    EXPECT_EQ(out.status["status"], e.status);
    if (e.status != "running" && e.status != "completed") EXPECT_TRUE(out.status.contains("observation"));
    if (e.check) e.check(out, desk);
  }
}

TEST(Control, StaleObservationIsObservedAgainAndLogged) {
  auto logs = quillory_testing::capture_logs("quillory_app::account::ui_tasks");
  logs->take();
  Desk desk(spec_of());
  FakeForm app;
  int acts = 0;
  app.act = [&](const json::Value&) -> std::optional<StepResult> {
    if (++acts == 1) return fail("STALE_OBSERVATION: the element is gone; observe_ui again.");
    return std::nullopt;
  };
  auto out = play(desk, app, [](std::size_t, const json::Value&) { return decide("CLICK", "e2"); });
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(out.status["status"], "completed");
  EXPECT_EQ(out.planner->asked.size(), 2u);
  ASSERT_EQ(out.status["trace"].size(), 2u);
  EXPECT_EQ(out.status["trace"][0]["ok"], false);
  EXPECT_EQ(out.status["trace"][0]["error"], "STALE_OBSERVATION: the element is gone; observe_ui again.");
  // A fresh observation after the failed action.
  EXPECT_EQ(desk.seen()[2].tool, "observe_ui");
  EXPECT_EQ(logs->take(), (std::vector<std::string>{
                              "ui task: action failed (error: STALE_OBSERVATION: the element is gone; observe_ui "
                              "again.)"}));
}

TEST(Control, ACoveredTargetIsRetriedThreeTimesUncovered) {
  const std::string covered = "Cannot act: the target is covered by another window";
  Desk desk(spec_of());
  FakeForm app;
  // Each look is a new screen, so the repeat table does not end it first.
  app.moving = true;
  app.act = [&](const json::Value&) -> std::optional<StepResult> { return fail(covered); };
  auto out = play(desk, app, [](std::size_t, const json::Value&) { return decide("CLICK", "e2"); });
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error(), covered);
  EXPECT_TRUE(desk.task->uncovered.load());
  EXPECT_EQ(count(out.steps, "act_on_element"), 4u);
  const auto looks = desk.seen("observe_ui");
  ASSERT_EQ(looks.size(), 4u);
  EXPECT_FALSE(looks[0].args.contains("uncovered"));
  for (std::size_t i = 1; i < looks.size(); ++i) EXPECT_EQ(looks[i].args["uncovered"], true);
}

TEST(Control, APartialDownloadIsWaitedForUpToTenSeconds) {
  for (bool completes : {true, false}) {
    SCOPED_TRACE(completes ? "completes" : "stays partial");
    quillory_testing::TempDir home;
    std::filesystem::create_directories(home.path() / "Downloads");
    std::ofstream(home.path() / "Downloads" / "report.pdf.part") << "half";
    quillory_testing::ScopedEnv env("HOME", home.path().string());
    Desk desk(spec_of({{"success", {{"download", {{"extension", "pdf"}}}}}, {"step_timeout_ms", 60000}}));
    FakeForm app;
    bool renamed = false;
    auto out = play(
        desk, app, [](std::size_t, const json::Value&) { return decide("BLOCKED"); },
        std::unexpected(std::string(uvo::kNoTextProviderText)),
        [&](rt::Clock::duration since) {
          if (completes && !renamed && since >= 3s) {
            std::filesystem::rename(home.path() / "Downloads" / "report.pdf.part", home.path() / "Downloads" / "report.pdf");
            renamed = true;
          }
        });
    ASSERT_TRUE(out.result) << out.result.error();
    if (completes) {
      EXPECT_EQ(out.status["status"], "completed");
      EXPECT_EQ(out.status["download"], "report.pdf");
      EXPECT_TRUE(out.planner->asked.empty());
    } else {
      EXPECT_EQ(out.status["reason"], kBlockedText);
      EXPECT_GE(desk.now(), 10s);
      EXPECT_EQ(out.planner->asked.size(), 1u);
    }
  }
}

TEST(Control, OpenUrlFirstWithTheApplicationAndAddress) {
  Desk desk(spec_of({{"open_url", "https://example.test/form"}}));
  FakeForm app;
  app.other = [&](std::string_view tool, const json::Value&) -> std::optional<StepResult> {
    if (tool == "open_url") ++app.version;
    return std::nullopt;
  };
  auto out = play(desk, app, [](std::size_t, const json::Value&) { return decide("CLICK", "e2"); });
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(out.status["status"], "completed");
  const auto opens = desk.seen("open_url");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].args, (json::Value{{"app", "Editor"}, {"url", "https://example.test/form"}}));
  EXPECT_EQ(desk.seen()[0].tool, "observe_ui");

  Desk failing(spec_of({{"open_url", "https://example.test/form"}}));
  FakeForm broken;
  broken.other = [](std::string_view tool, const json::Value&) -> std::optional<StepResult> {
    if (tool == "open_url") return fail("open_url: no browser");
    return std::nullopt;
  };
  auto refused = play(failing, broken, [](std::size_t, const json::Value&) { return decide("CLICK", "e2"); });
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error(), "open_url: no browser");
}

TEST(Control, ALearnedApplicationIsTrimmed) {
  Desk desk(spec_of({{"expected_app", nullptr}}));
  FakeForm app;
  app.app = "  Editor ";
  auto out = play(desk, app, [](std::size_t, const json::Value&) { return decide("CLICK", "e2"); });
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(desk.task->expected_app(), "Editor");
  EXPECT_EQ(out.status["status"], "completed");
}

}  // namespace
}  // namespace quillory::account::ui_tasks
