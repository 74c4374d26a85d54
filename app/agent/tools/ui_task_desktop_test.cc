// A whole UI task on a real desktop: Xvfb, a private session bus, the
// desktop's accessibility bus launcher and registry and a GTK3 form, the
// agent worker's task table starting the task and running its steps in its
// "task:" view, and the control loop asking a scripted planner that types
// "Ada" into Name and presses Save.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "app/agent/planner/ui_tasks.h"
#include "app/agent/tools/agent_desktop_test_support.h"
#include "app/agent/tools/worker.h"
#include "base/rt/rt.h"
#include "testing/account/account_double.h"
#include "testing/account/uvo_routes.h"
#include "testing/atspi_desktop.h"
#include "testing/child.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/require.h"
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
    QUILLORY_REQUIRE(quillory_testing::AtspiDesktop::installed(), "at-spi2-core is not installed");
    auto opened = test::open_for_agent(desktop_, dir_.path(), QUILLORY_TEXT_FIELDS, state_, app, input_);
    ASSERT_TRUE(opened) << opened.error();

    app.machine_credentials = [] { return std::optional(account::Credentials{.server = "https://127.0.0.1:1"}); };
    // The task table starts the control loop with a scripted planner in place
    // of the hosted one.
    app.connect_planner = [](ui_tasks::Grant) -> std::expected<ui_tasks::Loop, std::string> {
      return ui_tasks::Loop([](std::shared_ptr<tasks::Task> task, tasks::StepSender steps) {
        return tasks::control(std::move(task), std::move(steps), std::make_unique<FormPlanner>(), rt::system_clock());
      });
    };
  }

  void TearDown() override {
    commands_ = {};
    if (worker_) worker_->block();
  }

  // Sends `request` again until its answer (after up to its wait_ms) is no
  // longer "running"; gives that last answer's data.
  json::Value until_stopped(const json::Value& request) {
    json::Value status = command("run_ui_task", request);
    const json::Value id = status["data"]["task_id"];
    EXPECT_TRUE(id.is_string()) << status.dump();
    for (int i = 0; i < 24 && status["data"]["status"] == "running"; ++i) {
      status = command("run_ui_task", request);
      EXPECT_EQ(status["data"]["task_id"], id) << status.dump();
    }
    return status["data"];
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

  quillory_testing::TempDir dir_;
  std::filesystem::path state_ = dir_.path() / "fields";
  quillory_testing::AtspiDesktop desktop_;
  input::InputThread input_;  // the desktop's own input; ends before the desktop
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "test"}};
  App app;
  rt::Sender<Command> commands_;
  rt::Receiver<std::string> outgoing_;
  std::optional<rt::Task<void>> worker_;
};

TEST_F(UiTaskDesktop, TypesIntoTheFormPressesSaveAndCompletes) {
  start();
  const json::Value request{{"goal", "Type Ada into Name and press Save"},
                            {"request_id", "r1"},
                            {"success", {{"role", "Text"}, {"label", "Saved"}}},
                            {"text_values", {"Ada"}},
                            {"step_timeout_ms", 10000},
                            {"timeout_ms", 60000},
                            {"uvo_grant", "grant"},
                            {"wait_ms", 5000}};
  // Each call of the same request waits up to 5 s and answers the task's
  // status then: the final one once the task has stopped.
  const json::Value status = until_stopped(request);
  const json::Value id = status["task_id"];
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

  // The same request again starts nothing: it answers the stopped task.
  const json::Value again = command("run_ui_task", request)["data"];
  EXPECT_EQ(again, status);
  EXPECT_EQ(command("ui_task_status", {{"task_id", id}})["data"], status);
}

TEST_F(UiTaskDesktop, TheHostedPlannerRunsTheTaskWithItsGrant) {
  // No text provider from this machine's environment.
  const quillory_testing::ScopedEnv key{account::uvo::kTextApiKeyVariable, std::nullopt};
  const quillory_testing::ScopedEnv model{account::uvo::kTextModelVariable, std::nullopt};
  const quillory_testing::ScopedEnv endpoint{account::uvo::kTextEndpointVariable, std::nullopt};
  auto account = quillory_testing::account::AccountDouble::start();
  ASSERT_TRUE(account) << account.error();
  const auto uvo = quillory_testing::account::install_uvo_routes(**account, {.grant = "grant-5d1e"});
  uvo->choose("operation", "BLOCKED");
  app.machine_credentials = [url = (*account)->url()] { return std::optional(account::Credentials{.server = url}); };
  app.connect_planner = ui_tasks::hosted(*app.clock);
  start();

  const json::Value status = until_stopped({{"goal", "Press Save"},
                                            {"request_id", "r2"},
                                            {"success", {{"role", "Text"}, {"label", "Saved"}}},
                                            {"uvo_grant", "grant-5d1e"},
                                            {"wait_ms", 5000}});
  EXPECT_EQ(status["status"], "needs_help") << status.dump();
  EXPECT_EQ(status["reason"], tasks::kBlockedText);
  EXPECT_EQ(status["summary"]["uvo_calls"], uvo->bodies().size());
  EXPECT_GE(uvo->bodies().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "Downloads" / "form.txt"));
}

}  // namespace
}  // namespace quillory::agent
