// The agent's restart_device over the host's restart procedure: the plan
// names stub programs in a temporary folder (never the system's busctl or
// systemctl), and the delay and the release run on a manual clock. The
// viewer's RestartHost handler shares the busy mark.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/agent/tools/agent.h"
#include "app/host/host_restart/host_restart.h"
#include "base/rt/rt.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

namespace quillory::agent {
namespace {

using namespace std::chrono_literals;
namespace restart = host_restart;

class RestartDevice : public ::testing::Test {
 protected:
  RestartDevice() {
    app.allow_agent = [] { return true; };
    app.allow_shell = [this] { return shell_on; };
    app.clock = &clock;
    app.restart = [this](std::string who, std::function<void(std::string)> on_failed)
        -> boost::asio::awaitable<std::expected<std::uint32_t, std::string>> {
      co_return co_await restart::start(runner(), std::move(who), std::move(on_failed));
    };
  }
  restart::Runner runner() {
    return {.plan = restart::plan(restart::kOs, {.busctl = (bin.dir() / "busctl").string(),
                                                 .systemctl = (bin.dir() / "systemctl").string()}),
            .clock = &clock,
            .executor = runtime.executor(),
            .busy = &busy};
  }
  // A stub that records its arguments (FakeTools::recorder), then runs `body`.
  void stub(const std::string& name, const std::string& body) { bin.recorder(name, body); }
  // The arguments of its last run, without their count.
  std::vector<std::string> ran(const std::string& name) {
    auto lines = bin.recorded(name);
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
  }
  Outcome call(const std::string& name) {
    return runtime.block_on(agent::run(app, view, name, json::Value::object()));
  }
  // Lets the delayed restart, already asleep, run its command.
  void pass_delay() {
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(restart::kDelay);
  }
  static Outcome accepted() { return json::Value{{"restarting", true}, {"delay_seconds", 5}}; }
  static Outcome refused(std::string_view text) { return std::unexpected(std::string(text)); }

  quillory_testing::FakeTools bin;  // the plan names its programs by path; before the runtime's threads
  bool shell_on = true;
  rt::ManualClock clock;  // outlives the runtime: the detached delay and release tasks sleep on it
  // The restart's busy mark, which those tasks clear: it outlives the runtime too.
  std::atomic<bool> busy{false};
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2, .name = "test"}};
  App app;
  View view;
};

TEST_F(RestartDevice, CommandsOffIsRefusedBeforeAnyCheck) {
  stub("busctl", "echo 'b true \"yes\"'");
  shell_on = false;
  EXPECT_EQ(call("restart_device"), refused(kRestartNeedsShellText));
  EXPECT_TRUE(ran("busctl").empty());
  EXPECT_FALSE(busy.load());
}

TEST_F(RestartDevice, AllowedRestartAnswersThenRebootsAfterTheDelay) {
  auto logs = quillory_testing::capture_logs("quillory_app::host_restart");
  logs->take();
  stub("busctl", "echo 's \"yes\"'");
  stub("systemctl", "exit 0");
  EXPECT_EQ(call("restart_device"), accepted());
  EXPECT_EQ(ran("busctl"), (std::vector<std::string>{"call", "org.freedesktop.login1", "/org/freedesktop/login1",
                                                     "org.freedesktop.login1.Manager", "CanReboot"}));
  EXPECT_TRUE(ran("systemctl").empty());
  EXPECT_EQ(logs->take(), (std::vector<std::string>{"host restart: the computer restarts (who: an AI agent, delay: 5)"}));
  pass_delay();
  ASSERT_TRUE(quillory_testing::eventually([&] { return ran("systemctl") == std::vector<std::string>{"reboot"}; }));
  // Within the release time every restart is refused: the agent's second
  // call and a viewer's RestartHost alike.
  EXPECT_EQ(call("restart_device"), refused(restart::kInProgress));
  std::filesystem::remove(bin.dir() / "busctl.args");
  auto [outbox, acks] = rt::Channel<restart::wire::DataMsg>::bounded(4);
  auto on_restart = restart::make_on_restart(
      {.outbox = outbox, .peer = "viewer", .sid = 7, .may_control = [] { return true; }, .runner = runner()});
  on_restart();
  auto ack = runtime.block_on(acks.recv());
  ASSERT_TRUE(ack);
  EXPECT_EQ(std::get<restart::wire::data::RestartAck>(*ack).error, restart::kInProgress);
  EXPECT_TRUE(ran("busctl").empty());  // refused before any check
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(restart::kRelease);
  ASSERT_TRUE(quillory_testing::eventually([this] { return !busy.load(); }));
}

TEST_F(RestartDevice, ChallengeGivesThePolkitTextAndLeavesTheMarkClear) {
  stub("busctl", "echo 's \"challenge\"'");
  stub("systemctl", "exit 0");
  EXPECT_EQ(call("restart_device"), refused(restart::kPolkit));
  EXPECT_FALSE(busy.load());
  stub("busctl", "echo 's \"no\"'");
  EXPECT_EQ(call("restart_device"), refused(restart::kLogindRefused));
  EXPECT_FALSE(busy.load());
  EXPECT_TRUE(ran("systemctl").empty());
}

TEST_F(RestartDevice, WithoutTheBusToolTheRestartGoesAhead) {
  stub("systemctl", "exit 0");
  EXPECT_EQ(call("restart_device"), accepted());
  pass_delay();
  ASSERT_TRUE(quillory_testing::eventually([&] { return ran("systemctl") == std::vector<std::string>{"reboot"}; }));
}

TEST_F(RestartDevice, FailingRestartCommandIsLoggedTwiceAndClearsTheMark) {
  auto host_logs = quillory_testing::capture_logs("quillory_app::host_restart");
  auto agent_logs = quillory_testing::capture_logs("quillory_app::agent");
  host_logs->take();
  agent_logs->take();
  stub("busctl", "echo 's \"yes\"'");
  stub("systemctl", "echo 'Failed to reboot: access denied' >&2; exit 1");
  EXPECT_EQ(call("restart_device"), accepted());
  pass_delay();
  // The agent's line is the last of the failure's steps.
  std::vector<std::string> agent;
  ASSERT_TRUE(quillory_testing::eventually([&] {
    for (auto& line : agent_logs->take()) agent.push_back(std::move(line));
    return !agent.empty();
  }));
  EXPECT_EQ(agent, (std::vector<std::string>{
                       "agent restart: the restart command failed (error: Failed to reboot: access denied)"}));
  EXPECT_FALSE(busy.load());
  const auto host = host_logs->take();
  EXPECT_NE(std::ranges::find(host, "host restart: the restart command failed (error: Failed to reboot: access denied)"),
            host.end());
  // The mark is clear: a new call may try again.
  stub("systemctl", "exit 0");
  EXPECT_EQ(call("restart_device"), accepted());
}

TEST_F(RestartDevice, UnlockScreenAlwaysAnswersItsText) {
  EXPECT_EQ(call("unlock_screen"), refused(kUnlockText));
  view.screenshot_id = "s1";
  EXPECT_EQ(call("unlock_screen"), refused(kUnlockText));
}

}  // namespace
}  // namespace quillory::agent
