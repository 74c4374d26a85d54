// The agent badge on the real shell under a private X server, its watch on a
// manual clock: the window's state texts, its size, place and input shape
// (read back from the X server), and its closing.

#include "app/agent/tools/badge.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell/gtk/assets.h"
#include "app/shell/gtk/shell.h"
#include "base/rt/rt.h"
#include "testing/locked.h"
#include "testing/webkit_suite.h"
#include "testing/webview.h"

// Last: Xlib's macros (None, Bool, Status, …) must not meet the headers above.
// clang-format off
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
// clang-format on

namespace quillory::agent::badge {
namespace {

using namespace std::chrono_literals;
namespace assets = shell::assets;

// What the X server has of a window: its place and its input shape.
struct XWindow {
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
  std::vector<XRectangle> input;
};

class Badge : public quillory_testing::WebKitSuite {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_app(app_));
    app_->listen(std::string(kEvent), [this](const std::string& payload) {
      std::lock_guard lock(mu_);
      events_.push_back(payload);
    });
    badge_.emplace(Handle{.app = app_.get(), .executor = runtime_.executor(), .clock = &clock_,
                          .local_task = [this] { return task_.load(); }});
  }
  void TearDown() override {
    // The badge closes and its watch ends before the next test.
    task_ = false;
    badge_->hide();
    while (!closed()) step();
    badge_.reset();
    app_.reset();
  }

  // One turn of the watch: its sleep ends, and the window work it posted runs.
  void step() {
    if (clock_.wait_for_timers(1, 200ms)) clock_.advance(kWatchEvery);
    pump();
  }
  // Steps until `elapsed` has passed on the clock since `from`.
  void step_until(rt::Clock::time_point from, std::chrono::milliseconds elapsed) {
    while (clock_.now() - from < elapsed) step();
  }
  void pump(std::chrono::milliseconds d = 30ms) { quillory_testing::spin_for(d); }
  bool until(const std::function<bool()>& pred) { return quillory_testing::spin_steps_until(pred, 30ms); }
  bool closed() {
    pump();
    return !app_->has_window(std::string(kLabel)) && !watching();
  }
  // Whether the watch still has its sleep on the clock.
  bool watching() { return clock_.pending_timers() > 0; }
  std::vector<std::string> events() { return quillory_testing::copy_locked(mu_, events_); }
  bool last_event(const std::string& payload) {
    return until([&] {
      auto e = events();
      return !e.empty() && e.back() == payload;
    });
  }
  bool shown() {
    return until([&] {
      GtkWidget* w = app_->gtk_window(std::string(kLabel));
      return w != nullptr && gtk_widget_get_mapped(w);
    });
  }
  std::optional<XWindow> x_window() {
    GtkWidget* w = app_->gtk_window(std::string(kLabel));
    if (w == nullptr || gtk_widget_get_window(w) == nullptr) return std::nullopt;
    ::Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    const ::Window id = gdk_x11_window_get_xid(gtk_widget_get_window(w));
    XSync(x, False);
    XWindowAttributes a{};
    if (XGetWindowAttributes(x, id, &a) == 0) return std::nullopt;
    XWindow out;
    ::Window child = 0;
    XTranslateCoordinates(x, id, DefaultRootWindow(x), 0, 0, &out.x, &out.y, &child);
    out.width = static_cast<unsigned>(a.width);
    out.height = static_cast<unsigned>(a.height);
    int count = 0, order = 0;
    XRectangle* r = XShapeGetRectangles(x, id, ShapeInput, &count, &order);
    out.input.assign(r, r + count);
    if (r != nullptr) XFree(r);
    return out;
  }
  // Pumps until the window is `w` × `h` at the primary monitor's bottom right
  // (the private X server's 1280 × 720 screen) less the margin.
  bool placed(unsigned w, unsigned h) {
    return until([&] {
      auto got = x_window();
      return got && got->width == w && got->height == h && got->x == 1280 - static_cast<int>(w) - kMargin &&
             got->y == 720 - static_cast<int>(h) - kMargin;
    });
  }

  rt::ManualClock clock_;
  rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "test"}};
  std::unique_ptr<shell::App> app_;
  std::atomic<bool> task_{false};
  std::optional<agent::badge::Badge> badge_;  // after the runtime: its watch ends first
  std::mutex mu_;
  std::vector<std::string> events_;  // guarded by mu_
};

TEST_F(Badge, WorkingWhileAToolRunsStoppedAfterEightSecondsGoneAfterFortyFive) {
  std::optional<Busy> tool(badge_->busy());
  ASSERT_TRUE(shown());
  // The page gets its state before its own scripts run.
  WebKitWebView* view = app_->web_view(std::string(kLabel));
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(until([&] { return quillory_testing::page_json(view, "return window.__AGENT_BADGE__;") == "working"; }));
  // A long tool keeps it working.
  const auto start = clock_.now();
  step_until(start, 60s);
  EXPECT_TRUE(events().empty());
  tool.reset();
  const auto ended = clock_.now();
  step_until(ended, 7500ms);
  EXPECT_TRUE(events().empty());
  step_until(ended, 8s);
  EXPECT_TRUE(last_event("\"stopped\""));
  step_until(ended, 44500ms);
  EXPECT_TRUE(app_->has_window(std::string(kLabel)));
  step_until(ended, 45s);
  EXPECT_TRUE(until([&] { return closed(); }));
  EXPECT_EQ(events(), std::vector<std::string>{"\"stopped\""});
}

TEST_F(Badge, OverlappingToolsCountFromTheLaterEnd) {
  std::optional<Busy> first(badge_->busy());
  std::optional<Busy> second(badge_->busy());
  ASSERT_TRUE(shown());
  step_until(clock_.now(), 2s);
  first.reset();
  step_until(clock_.now(), 10s);
  EXPECT_TRUE(events().empty());
  second.reset();
  const auto ended = clock_.now();
  step_until(ended, 7500ms);
  EXPECT_TRUE(events().empty());
  step_until(ended, 8s);
  EXPECT_TRUE(last_event("\"stopped\""));
  // A tool that starts again makes it working.
  std::optional<Busy> again(badge_->busy());
  step();
  EXPECT_TRUE(last_event("\"working\""));
}

TEST_F(Badge, HideClosesAnIdleBadgeAtTheNextTickButNotOneInUse) {
  std::optional<Busy> tool(badge_->busy());
  ASSERT_TRUE(shown());
  badge_->hide();
  for (int i = 0; i < 4; ++i) step();
  EXPECT_TRUE(app_->has_window(std::string(kLabel)));
  tool.reset();  // the countdown starts at its end
  const auto ended = clock_.now();
  step_until(ended, 8s);
  EXPECT_TRUE(last_event("\"stopped\""));
  badge_->hide();
  step();
  EXPECT_TRUE(until([&] { return closed(); }));

  // The first tool after that opens a new window, working.
  { auto short_tool = badge_->busy(); }
  ASSERT_TRUE(shown());
  WebKitWebView* view = app_->web_view(std::string(kLabel));
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(until([&] { return quillory_testing::page_json(view, "return window.__AGENT_BADGE__;") == "working"; }));
}

TEST_F(Badge, ALocalTaskGrowsItIntoAPanelThatTakesThePointer) {
  std::optional<Busy> tool(badge_->busy());
  ASSERT_TRUE(shown());
  ASSERT_TRUE(placed(kBadgeSize, kBadgeSize));
  EXPECT_TRUE(x_window()->input.empty());  // the pointer passes through
  task_ = true;
  step();
  ASSERT_TRUE(placed(kPanelWidth, kPanelHeight));
  const auto input = x_window()->input;
  ASSERT_EQ(input.size(), 1u);
  EXPECT_EQ(input[0].width, kPanelWidth);
  EXPECT_EQ(input[0].height, kPanelHeight);
  EXPECT_TRUE(last_event("\"working\""));
  // A task alone keeps it working; its end with no tool ended before closes it.
  tool.reset();
  badge_->hide();
  for (int i = 0; i < 4; ++i) step();
  EXPECT_TRUE(app_->has_window(std::string(kLabel)));
  task_ = false;
  step();
  EXPECT_TRUE(until([&] { return closed(); }));
}

TEST_F(Badge, AfterStopNoWatchRunsNorStarts) {
  std::optional<Busy> tool(badge_->busy());
  ASSERT_TRUE(shown());
  ASSERT_TRUE(clock_.wait_for_timers(1, 200ms));  // the watch sleeps between ticks
  badge_->stop();
  tool.reset();
  { auto later = badge_->busy(); }
  for (int i = 0; i < 4; ++i) {
    clock_.advance(kHiddenAfter);
    pump();
  }
  // Nothing ticked: no "stopped", no closing; the window is the app's to close.
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(app_->has_window(std::string(kLabel)));
  EXPECT_EQ(badge_->busy_now(), 0u);
  (void)app_->destroy(std::string(kLabel));
}

}  // namespace
}  // namespace quillory::agent::badge
