// The whole app signed in with AI agents allowed, on a desktop with the
// accessibility service and a GTK3 form in the active window: the account link
// hands it an autonomous UI task whose planner does not answer, the agent badge
// opens on the app's screen as a task panel that polls the task, and Stop
// clicked with real X input cancels it; the account side gets the task's end
// as cancelled and the badge says "stopped", then closes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/reader/ax_desktop_test_support.h"
#include "app/agent/reader/ax_linux.h"
#include "app/shell/lifecycle/two_apps_test_support.h"
#include "testing/account/account_link_routes.h"
#include "testing/account/signed_in_app.h"
#include "testing/account/uvo_routes.h"
#include "testing/atspi_desktop.h"
#include "testing/eventually.h"
#include "testing/ewmh_wm.h"
#include "testing/require.h"

namespace {

using namespace std::chrono_literals;
using quillory_testing::slurp;
using quillory_testing::wait_for;
namespace account = quillory_testing::account;

class AgentBadge : public account::SignedInApp {
 protected:
  // The suite's desktop is the accessibility desktop of each test, not the
  // plain one of the base.
  static void SetUpTestSuite() {}
  static void TearDownTestSuite() {}

  void SetUp() override {
    QUILLORY_REQUIRE(quillory_testing::AtspiDesktop::installed(), "at-spi2-core is not installed");
    std::filesystem::create_directories(tmp_.path() / "desktop");
    auto started =
        quillory::account::ax_linux::test::start_switched_on(desktop_, "1280x720x24", tmp_.path() / "desktop");
    ASSERT_TRUE(started) << started.error();
    auto wm = quillory_testing::EwmhWm::start(desktop_.display());
    ASSERT_TRUE(wm) << wm.error();
    wm_ = std::move(*wm);

    sign_in("sess-badge");
    if (HasFatalFailure()) return;
    const auto state = tmp_.path() / "home" / ".config" / "dev.quillory.app";
    std::ofstream(state / "account.json", std::ios::trunc)
        << R"({"server": ")" << server_->url()
        << R"(", "token": "sess-badge", "user": {"id": "u1", "email": "ann@example.com"}, "allow_agent": true})";
    uvo_ = account::install_uvo_routes(*server_, {.grant = "g-badge"});
    // The planner never answers and a step may wait a minute for it: the task
    // keeps running until it is stopped.
    for (int i = 0; i < 8; i++) uvo_->push_reply(account::Reply::never());
    link_ = account::install_account_link_routes(*server_);
    link_->set_otherwise(account::Reply::upgrade([this](account::WsPeer& peer) {
      peer.send(R"({"type": "welcome"})");
      // The task goes out once the form's window is the active one.
      quillory_testing::eventually([this] { return go_.load(); }, 90s, 100ms);
      peer.send(R"({"type": "command", "id": "c1", "name": "run_ui_task", "agent": "a",
                    "args": {"goal": "Fill in the form", "request_id": "r-badge",
                             "success": {"role": "Text", "label": "Saved"}, "timeout_ms": 120000,
                             "step_timeout_ms": 60000, "uvo_grant": "g-badge", "wait_ms": 60000}})");
      while (auto m = peer.read()) {
        std::lock_guard lock(mu_);
        frames_.push_back(*m);
      }
    }));
  }

  // Starts the form and makes its window the active one: activated through
  // the window manager and given the input focus, which the form waits for
  // before it says it is ready.
  void open_form() {
    const std::string focus =
        "DISPLAY=" + desktop_.display() +
        " xdotool search --sync --name '^Text fields$' windowactivate %1 windowfocus --sync %1";
    int focused = -1;
    std::jthread focuser([&] { focused = std::system(focus.c_str()); });
    auto form = desktop_.open(QUILLORY_TEXT_FIELDS, tmp_.path() / "fields");
    focuser.join();
    ASSERT_TRUE(form) << form.error();
    ASSERT_EQ(focused, 0);
  }

  std::vector<std::string> frames() {  // as read, oldest first
    std::lock_guard lock(mu_);
    return frames_;
  }

  quillory_testing::AtspiDesktop desktop_;
  std::unique_ptr<quillory_testing::EwmhWm> wm_;
  std::shared_ptr<account::UvoRoutes> uvo_;
  std::shared_ptr<account::AccountLinkRoutes> link_;
  std::atomic<bool> go_{false};
  std::mutex mu_;
  std::vector<std::string> frames_;  // guarded by mu_
};

TEST_F(AgentBadge, StopInTheBadgeCancelsTheTaskAndTheBadgeStopsThenCloses) {
  auto a = app(desktop_.display(), desktop_.bus_address());
  ASSERT_TRUE(a->start()) << slurp(a->output());
  open_form();
  if (HasFatalFailure()) return;
  go_ = true;

  auto panel = wait_for(*a, "agent-badge", R"(
    const w = document.querySelector('[data-window="agent-badge"]');
    return w && w.querySelector('[data-badge-stop]') ? { mode: w.dataset.mode } : null;
  )");
  ASSERT_TRUE(panel.contains("ok")) << panel.dump() << nlohmann::json(frames()).dump() << slurp(a->output());
  EXPECT_EQ(panel["ok"]["mode"], "working");
  // The task's panel settles in the bottom-right corner of the 1280 × 720 screen, 10 pixels in.
  const std::string place = "return [window.screenX, window.screenY, window.innerWidth, window.innerHeight];";
  const nlohmann::json corner = {1280 - 320 - 10, 720 - 64 - 10, 320, 64};
  auto placed = wait_for(*a, "agent-badge",
                         "const p = (() => { " + place + " })(); return JSON.stringify(p) === '" +
                             corner.dump() + "' ? p : null;",
                         20);
  EXPECT_TRUE(placed.contains("ok") && placed["ok"] == corner) << a->script("agent-badge", place).dump();
  // Still running a moment later: the task waits on the planner.
  std::this_thread::sleep_for(1500ms);
  for (const auto& f : frames()) EXPECT_EQ(f.find("\"result\""), std::string::npos) << f;

  auto at = a->script("agent-badge", R"(
    const r = document.querySelector('[data-badge-stop]').getBoundingClientRect();
    return [Math.round(window.screenX + r.left + r.width / 2), Math.round(window.screenY + r.top + r.height / 2)];
  )");
  ASSERT_TRUE(at.contains("ok")) << at.dump();
  ASSERT_TRUE(a->click(at["ok"][0], at["ok"][1]));

  std::string result;
  for (int i = 0; i < 40 && result.empty(); i++) {
    for (const auto& f : frames())
      if (f.find("\"result\"") != std::string::npos && f.find("cancelled") != std::string::npos) result = f;
    if (result.empty()) std::this_thread::sleep_for(500ms);
  }
  ASSERT_FALSE(result.empty()) << nlohmann::json(frames()).dump() << slurp(a->output());
  auto stopped = wait_for(*a, "agent-badge", R"(
    return document.querySelector('[data-window="agent-badge"]')?.dataset.mode === 'stopped';
  )",
                          40);
  EXPECT_TRUE(stopped.contains("ok")) << stopped.dump() << slurp(a->output());
  nlohmann::json gone;
  for (int i = 0; i < 120; i++) {
    gone = a->script("agent-badge", "return true;");
    if (!gone.contains("ok")) break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_FALSE(gone.contains("ok")) << "the badge closes after the task ended";
}

}  // namespace
