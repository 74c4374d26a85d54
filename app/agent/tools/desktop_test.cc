// The agent's window and application tools through agent::run on a real X
// server (Xvfb) with the test's EWMH window manager; launchers and xdg-open
// are stand-in scripts, and the window a launch opens is the GTK fixture
// program. Waits that nothing ends early run on a manual clock that the test
// moves to each next sleep's end.

#include "app/agent/tools/desktop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "app/agent/reader/windows.h"
#include "app/agent/tools/agent.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/ewmh_wm.h"
#include "testing/temp_dir.h"
#include "testing/ui_task_loops.h"
#include "testing/xvfb_test.h"

namespace quillory::agent::desktop {
namespace {

using namespace std::chrono_literals;
using quillory_testing::ScopedEnv;

class DesktopTools : public quillory_testing::XvfbTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_xvfb("1280x720x24"));
    auto w = quillory_testing::EwmhWm::start(xvfb->display());
    ASSERT_TRUE(w) << w.error();
    wm = std::move(*w);
    tools.script("xrandr", "echo 'screen connected primary 1280x720+0+0 0mm x 0mm'");
    tools.script("sleep", "exec /bin/sleep \"$@\"");
    fs::create_directories(data.path() / "applications");
    std::ofstream(data.path() / "applications/org.example.Notes.desktop")
        << "[Desktop Entry]\nType=Application\nName=Notes\nExec=notes %U\n";
    app.allow_agent = [this] { return agent_on.load(); };
    path.emplace("PATH", tools.dir().string());  // nothing but the stand-ins from here on
  }
  Outcome run(const std::string& name, json::Value args) {
    return runtime.block_on(agent::run(app, view, name, args));
  }
  // run() on the manual clock, moved to each next timer (see drive_clock_until_done).
  Outcome run_manual(const std::string& name, json::Value args,
                     const std::function<void(rt::Clock::duration)>& tick = {}) {
    app.clock = &manual;
    Outcome result;
    quillory_testing::drive_clock_until_done(manual, [&] { result = run(name, args); }, tick);
    return result;
  }

  ScopedEnv session{"XDG_SESSION_TYPE", "x11"};
  quillory_testing::TempDir data, out;
  ScopedEnv data_home{"XDG_DATA_HOME", data.path().string()};
  ScopedEnv data_dirs{"XDG_DATA_DIRS", (data.path() / "none").string()};
  quillory_testing::FakeTools tools;
  std::optional<ScopedEnv> path;
  std::unique_ptr<quillory_testing::EwmhWm> wm;
  std::atomic<bool> agent_on{true};
  rt::ManualClock manual;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2, .name = "test"}};
  App app;
  View view;
};

TEST_F(DesktopTools, LaunchWaitsForTheNewWindow) {
  tools.recorder("gtk-launch", std::string("(sleep 3; exec '") + QUILLORY_TEXT_FIELDS + "' '" + (out.path() / "fields").string() +
           "') >/dev/null 2>&1 &");
  view.screenshot_id = "s1";
  auto started = run("launch_app", {{"name", " Notes "}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["ready"], true);
  EXPECT_EQ((*started)["app"], "Notes");
  EXPECT_EQ((*started)["text"], "Started Notes; its window is open. Take a screenshot or observe_ui before you act.");
  EXPECT_GE((*started)["waited_ms"].get<int>(), 3000);
  ASSERT_EQ((*started)["windows"].size(), 1u);
  EXPECT_EQ((*started)["windows"][0]["title"], "Text fields");
  EXPECT_EQ(view.screenshot_id, "");
  EXPECT_EQ(tools.recorded("gtk-launch"), (std::vector<std::string>{"1", "org.example.Notes"}));
}

TEST_F(DesktopTools, LaunchWithoutAWindowGivesUpAfterTenSeconds) {
  tools.recorder("gtk-launch");
  auto started = run_manual("launch_app", {{"name", "org.example.notes"}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["ready"], false);
  EXPECT_EQ((*started)["waited_ms"], 10000);
  EXPECT_EQ((*started)["text"], "Started org.example.notes, but no window of it showed in 10 s. Take a screenshot to check it.");
}

TEST_F(DesktopTools, LaunchStopsWhenConsentGoes) {
  tools.recorder("gtk-launch");
  rt::Clock::duration stopped_at{};
  auto started = run_manual("launch_app", {{"name", "Notes"}}, [&](rt::Clock::duration since) {
    if (since >= 1s && agent_on) {
      agent_on = false;
      stopped_at = since;
    }
  });
  EXPECT_EQ(started, (Outcome(std::unexpected(std::string(kConsentOffText)))));
  EXPECT_EQ(manual.pending_timers(), 0u);
  EXPECT_LE(stopped_at, 1s + kLaunchPoll);
}

TEST_F(DesktopTools, LaunchRefusals) {
  EXPECT_EQ(run("launch_app", {{"name", "  "}}).error(), kNeedsNameText);
  EXPECT_EQ(run("launch_app", {{"name", 7}}).error(), kNeedsNameText);
  EXPECT_EQ(run("launch_app", {{"name", "../bin/sh"}}).error(), account::windows::kBadAppNameText);
  EXPECT_EQ(run("launch_app", {{"name", "Calculator"}}).error(),
            "No installed application is named \"Calculator\". Give the name that the application menu shows (for "
            "example \"Text Editor\").");
  EXPECT_TRUE(tools.recorded("gtk-launch").empty());
}

TEST_F(DesktopTools, OpenUrlChecksTheAddressThenWaitsSixSeconds) {
  tools.recorder("xdg-open");
  view.task = quillory_testing::running_task();
  for (const char* bad : {"file:///etc/passwd", "-h", "https://", "https://a b.org", "javascript:alert(1)",
                          "http:///path", ""})
    EXPECT_EQ(run("open_url", {{"url", bad}}).error(), kNotWebAddressText) << bad;
  EXPECT_EQ(run("open_url", {{"url", "https://example.org"}, {"app", "Firefox"}}).error(),
            "No open window of the application \"Firefox\". Open it first.");
  EXPECT_TRUE(tools.recorded("xdg-open").empty());
  auto opened = run_manual("open_url", {{"url", "https://example.org/a?b=c"}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, (json::Value{{"text", "Opened the address in the default browser."},
                                  {"new_document", false},
                                  {"waited_ms", 6000}}));
  ASSERT_TRUE(quillory_testing::eventually([&] { return !tools.recorded("xdg-open").empty(); }));
  EXPECT_EQ(tools.recorded("xdg-open"), (std::vector<std::string>{"1", "https://example.org/a?b=c"}));
}

TEST_F(DesktopTools, FocusWindowEndsTheOldScreenshot) {
  tools.script("gtk-launch", std::string("exec '") + QUILLORY_TEXT_FIELDS + "' '" + (out.path() / "fields").string() +
                                 "' >/dev/null 2>&1");
  ASSERT_TRUE(run("launch_app", {{"name", "Notes"}}));
  auto listed = run("list_windows", json::Value::object());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ((*listed)["windows"].size(), 1u);
  view.screenshot_id = "s1";
  view.frame = input::Frame{.image_width = 10, .image_height = 10};
  auto focused = run("focus_window", {{"title", "text fields"}});
  ASSERT_TRUE(focused) << focused.error();
  EXPECT_EQ((*focused)["window"]["focused"], true);
  EXPECT_EQ(run("click", {{"x", 1}, {"y", 1}, {"screenshot_id", "s1"}}).error(),
            "The screenshot is older than the last one or belongs to another view; take a new screenshot and use its "
            "screenshot_id.");
}

}  // namespace
}  // namespace quillory::agent::desktop
