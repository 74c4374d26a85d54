// A whole UI task on a real desktop: Xvfb, a private session bus, the
// desktop's accessibility bus launcher and registry and a GTK3 form, the
// agent worker running the task's steps in its "task:" view, and the control
// loop asking a scripted planner that types "Ada" into Name and presses Save.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "app/account/ui_tasks.h"
#include "app/agent/worker.h"
#include "base/rt/rt.h"
#include "testing/atspi_desktop.h"
#include "testing/child.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

namespace quillory::agent {
namespace {

using namespace std::chrono_literals;
using quillory_testing::slurp;
namespace tasks = account::ui_tasks;

// The id of the first element labelled `label`, or empty.
std::string element(const json::Value& observation, std::string_view label) {
  for (const auto& e : observation.value("elements", json::Value::array()))
    if (e.value("label", "") == label) return e.value("id", "");
  return {};
}

// Types the first text value into Name until it shows it, then presses Save.
class FormPlanner final : public tasks::Planner {
 public:
  boost::asio::awaitable<std::optional<std::expected<account::uvo::Decision, std::string>>> choose(
      const json::Value& observation, const account::uvo::Inputs& in, double, rt::Clock::duration) override {
    account::uvo::Decision d{.confidence = 0.9, .inference_ms = 1};
    const std::string name = element(observation, "Name");
    bool typed = false;
    for (const auto& e : observation.value("elements", json::Value::array()))
      if (e.value("id", "") == name && e.value("value", "") == in.text_values.front()) typed = true;
    if (!name.empty() && !typed) {
      d.operation = "TYPE_TEXT";
      d.target = name;
      d.text = in.text_values.front();
    } else {
      d.operation = "CLICK";
      d.target = element(observation, "Save");
    }
    ++calls_;
    co_return d;
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> text(std::string_view, const json::Value&,
                                                                       std::string_view) override {
    co_return std::unexpected(std::string("no text provider here"));
  }
  std::uint64_t take_calls() override { return std::exchange(calls_, 0); }
  std::uint64_t cost_nanos() const override { return 0; }

 private:
  std::uint64_t calls_ = 0;
};

class UiTaskDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quillory_testing::AtspiDesktop::installed()) GTEST_SKIP() << "at-spi2-core is not installed";
    auto started = desktop_.start("1280x720x24", dir_.path());
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(quillory_testing::eventually([] { return account::ax_linux::connect().has_value(); }, 20s, 100ms));
    auto form = quillory_testing::Child::spawn({QUILLORY_TEXT_FIELDS, state_.string()});
    ASSERT_TRUE(form) << form.error();
    form_ = std::move(*form);
    ASSERT_TRUE(quillory_testing::eventually([&] { return slurp(state_).starts_with("ready 1"); }, 20s, 50ms));

    app.allow_agent = [] { return true; };
    app.displays = [] { return std::vector<screens::Screen>{{.name = "one", .width = 1280, .height = 720}}; };
    // The task table's stand-in: a run_ui_task starts the control loop on
    // the worker's step channel.
    app.planner.command_waiting = [this](ui_tasks::Manager& m, const std::string& agent, const std::string&,
                                         json::Value args, std::optional<ui_tasks::Grant>) -> ui_tasks::Answer {
      auto spec = tasks::read_spec(args);
      if (!spec) return Outcome(std::unexpected(spec.error()));
      std::lock_guard lock(mu_);
      task_ = std::make_shared<tasks::Task>("t1", agent, std::move(*spec), rt::system_clock());
      m.tasks().push_back(task_);
      body_.emplace(rt::spawn(runtime, body(task_, m.steps()), "ui-task"));
      return Outcome(json::Value{{"task_id", "t1"}});
    };
  }

  void TearDown() override {
    commands_ = {};
    if (worker_) worker_->block();
  }

  static boost::asio::awaitable<void> body(std::shared_ptr<tasks::Task> task, tasks::StepSender steps) {
    auto ended = co_await tasks::control(task, std::move(steps), std::make_unique<FormPlanner>(), rt::system_clock());
    if (!ended) task->finish("needs_help", ended.error(), std::nullopt);
  }

  void start() {
    auto [ctx, crx] = rt::Channel<Command>::bounded(account::link::kCommands);
    auto [otx, orx] = rt::Channel<std::string>::bounded(account::link::kOutgoing);
    commands_ = std::move(ctx);
    outgoing_ = std::move(orx);
    worker_.emplace(rt::spawn(runtime, worker(app, std::move(crx), std::move(otx)), "worker"));
  }

  json::Value command(std::string name, json::Value args) {
    EXPECT_TRUE(commands_.try_send(Command{.id = "c1", .name = std::move(name), .agent = "a", .args = std::move(args)}));
    auto got = runtime.block_on(outgoing_.recv());
    return got ? json::Value::parse(*got) : json::Value();
  }

  std::shared_ptr<tasks::Task> task() {
    std::lock_guard lock(mu_);
    return task_;
  }

  quillory_testing::TempDir dir_;
  std::filesystem::path state_ = dir_.path() / "fields";
  quillory_testing::AtspiDesktop desktop_;
  std::optional<quillory_testing::Child> form_;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "test"}};
  App app;
  std::mutex mu_;
  std::shared_ptr<tasks::Task> task_;
  std::optional<rt::Task<void>> body_;
  rt::Sender<Command> commands_;
  rt::Receiver<std::string> outgoing_;
  std::optional<rt::Task<void>> worker_;
};

TEST_F(UiTaskDesktop, TypesIntoTheFormPressesSaveAndCompletes) {
  start();
  const json::Value started = command("run_ui_task", {{"goal", "Type Ada into Name and press Save"},
                                                      {"success", {{"role", "Text"}, {"label", "Saved"}}},
                                                      {"text_values", {"Ada"}},
                                                      {"step_timeout_ms", 10000},
                                                      {"timeout_ms", 60000}});
  ASSERT_EQ(started["data"]["task_id"], "t1") << started.dump();
  ASSERT_TRUE(quillory_testing::eventually([&] { return !task()->running(); }, 60s, 50ms));

  const json::Value status = task()->answer();
  EXPECT_EQ(status["status"], "completed") << status.dump();
  EXPECT_EQ(status["reason"], tasks::kCompletedText);
  ASSERT_EQ(status["trace"].size(), 2u) << status.dump();
  EXPECT_EQ(status["trace"][0]["operation"], "TYPE_TEXT");
  EXPECT_EQ(status["trace"][0]["text_value"], 1);
  EXPECT_EQ(status["trace"][0]["ok"], true);
  EXPECT_EQ(status["trace"][1]["operation"], "CLICK");
  EXPECT_EQ(status["trace"][1]["ok"], true);
  EXPECT_EQ(status["summary"]["native_actions"], 2);
  EXPECT_EQ(status["summary"]["uvo_calls"], 2);
  EXPECT_GE(status["summary"]["reads"].get<int>(), 3);
  EXPECT_EQ(slurp(dir_.path() / "Downloads" / "form.txt"), "Ada\n");
}

}  // namespace
}  // namespace quillory::agent
