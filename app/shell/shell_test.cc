// The shell on a real GTK and WebKitGTK under a private X server.
#include "app/shell/shell.h"

#include <gtk/gtk.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/shell/main_thread_async.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "testing/desktop_suite.h"

namespace quillory::shell {
namespace {

using namespace std::chrono_literals;
constexpr const char kMainLabel[] = "main";

class Shell : public quillory_testing::DesktopSuite {
 protected:
  static void SetUpTestSuite() {
    DesktopSuite::SetUpTestSuite();
    use_in_process();
  }

  void SetUp() override {
    auto app = App::create(nullptr, nullptr);
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
  }

  void window(const std::string& label, bool visible = true) {
    WindowSpec spec;
    spec.label = label;
    spec.html = "<p>" + label + "</p>";
    spec.visible = visible;
    ASSERT_TRUE(app_->create_window(spec));
  }

  std::unique_ptr<App> app_;
};

TEST_F(Shell, WindowsAreFoundByLabel) {
  window(kMainLabel, false);
  WindowSpec again;
  again.label = kMainLabel;
  EXPECT_EQ(app_->create_window(again).error(), ShellError::LabelInUse);
  EXPECT_EQ(app_->show("session-1").error(), ShellError::NoWindow);
  EXPECT_EQ(app_->is_visible("session-1").error(), ShellError::NoWindow);
  EXPECT_FALSE(*app_->is_visible(kMainLabel));
  ASSERT_TRUE(app_->show(kMainLabel));
  EXPECT_TRUE(*app_->is_visible(kMainLabel));
  ASSERT_TRUE(app_->hide(kMainLabel));
  EXPECT_FALSE(*app_->is_visible(kMainLabel));
  EXPECT_EQ(app_->labels(), std::vector<std::string>{kMainLabel});
}

TEST_F(Shell, EmitReachesTheBackendListenersOfThatEventOnly) {
  window(kMainLabel);
  std::vector<std::string> got;
  app_->listen("play-ready", [&](const std::string& p) { got.push_back(p); });
  app_->emit("play-ready", R"({"id":3})");
  app_->emit("window-blur", "null");
  EXPECT_EQ(got, std::vector<std::string>{R"({"id":3})"});
}

TEST_F(Shell, LastWindowGoneEndsTheLoopAfterTheExitEvent) {
  window(kMainLabel);
  window("terminal-1");
  std::vector<std::string> seen;
  app_->on_window_event([&](App&, const std::string& label, WindowEvent e) {
    if (e == WindowEvent::Destroyed) seen.push_back(label);
    return false;
  });
  int exits = 0;
  app_->on_run_event([&](App&, RunEvent) { ++exits; });
  std::thread([mt = app_->main_thread(), this] {
    (void)mt->call([this] { (void)app_->close("terminal-1"); });
    (void)mt->call([this] { (void)app_->close(kMainLabel); });
  }).detach();
  EXPECT_EQ(app_->run(), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"terminal-1", kMainLabel}));
  EXPECT_EQ(exits, 1);
}

TEST_F(Shell, CallsFromOtherThreadsRunOnTheMainThreadAndFailAfterExit) {
  window(kMainLabel, false);
  std::promise<std::expected<bool, ShellError>> before;
  auto got = before.get_future();
  std::thread worker([mt = app_->main_thread(), this, &before] {
    before.set_value(mt->call([this] {
      EXPECT_TRUE(app_->main_thread()->on_main_thread());
      return *app_->is_visible(kMainLabel);
    }));
    (void)mt->call([this] { app_->exit(3); });
  });
  EXPECT_EQ(app_->run(), 3);
  worker.join();
  auto visible = got.get();
  ASSERT_TRUE(visible);
  EXPECT_FALSE(*visible);
  auto after = app_->main_thread();
  std::expected<std::monostate, ShellError> late;
  std::thread([&] { late = after->call([] {}); }).join();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), ShellError::LoopEnded);
}

TEST_F(Shell, RuntimeTasksAwaitTheMainThread) {
  window(kMainLabel, false);
  quillory_base::rt::Runtime runtime;
  std::promise<std::pair<bool, bool>> seen;
  auto answer = seen.get_future();
  auto mt = app_->main_thread();
  auto task = quillory_base::rt::spawn(
      runtime,
      [](std::shared_ptr<MainThread> mt, App* app,
         std::promise<std::pair<bool, bool>>* seen) -> boost::asio::awaitable<void> {
        auto before = co_await on_main(*mt, [app] { return *app->is_visible(kMainLabel); });
        (void)co_await on_main(*mt, [app] { (void)app->show(kMainLabel); });
        auto after = co_await on_main(*mt, [app] { return *app->is_visible(kMainLabel); });
        seen->set_value({before.value_or(true), after.value_or(false)});
        (void)co_await on_main(*mt, [app] { app->exit(0); });
      }(mt, app_.get(), &seen),
      "on-main");
  EXPECT_EQ(app_->run(), 0);
  EXPECT_EQ(answer.get(), std::make_pair(false, true));
  auto late = runtime.block_on(on_main(*mt, [] { return 1; }));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), ShellError::LoopEnded);
}

}  // namespace
}  // namespace quillory::shell
