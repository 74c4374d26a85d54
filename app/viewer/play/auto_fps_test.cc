// The automatic frame rate read through the GTK main thread of a private X
// server, and its fallback when the main loop is gone.
#include "app/viewer/play/auto_fps.h"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include "app/shell/gtk/main_thread.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/desktop_suite.h"
#include "testing/webview.h"

namespace quillory::play {
namespace {

class ClientAutoFps : public quillory_testing::DesktopSuite {
 protected:
  static void SetUpTestSuite() {
    DesktopSuite::SetUpTestSuite();
    use_in_process();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  rt::Runtime runtime{{.worker_threads = 1}};
};

TEST_F(ClientAutoFps, AsksMonitorZeroOfTheDefaultDisplayOnTheMainThread) {
  GdkMonitor* monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
  ASSERT_NE(monitor, nullptr);
  const std::uint32_t want = auto_fps_from_refresh(gdk_monitor_get_refresh_rate(monitor));
  shell::MainThread main_thread;
  auto task = rt::spawn(runtime, client_auto_fps(main_thread), "auto fps");
  ASSERT_TRUE(quillory_testing::spin_until([&] { return task.is_finished(); }));
  EXPECT_EQ(task.block(), want);
}

TEST_F(ClientAutoFps, IsSixtyWhenTheMainLoopIsGone) {
  shell::MainThread main_thread;
  main_thread.close();
  EXPECT_EQ(runtime.block_on(client_auto_fps(main_thread)), 60u);
}

}  // namespace
}  // namespace quillory::play
