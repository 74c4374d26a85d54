#include "app/viewer/io_cmds/window.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/shared/state/play_session_test_support.h"
#include "app/shell/gtk/shell.h"
#include "base/rt/channel.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/shell_suite.h"
#include "testing/webview.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace quillory::io_cmds {
namespace {

namespace wire = quillory_core::service::wire;

// ---- set_window_fullscreen -----------------------------------------------------

// The window-state requests a window manager would get for one window: GDK
// sends them to the root window, where a client selecting structure events
// sees them too.
class StateRequests {
 public:
  explicit StateRequests(Window target) : d_(XOpenDisplay(nullptr)), target_(target) {
    XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
    XSync(d_, False);
    net_wm_state_ = XInternAtom(d_, "_NET_WM_STATE", False);
  }
  ~StateRequests() { XCloseDisplay(d_); }

  // "+NAME" / "-NAME" for each _NET_WM_STATE request seen so far.
  std::vector<std::string> take() {
    XSync(d_, False);
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type != ClientMessage || e.xclient.window != target_ || e.xclient.message_type != net_wm_state_) continue;
      char* name = XGetAtomName(d_, static_cast<Atom>(e.xclient.data.l[1]));
      seen_.push_back(std::string(e.xclient.data.l[0] == 1 ? "+" : "-") + (name != nullptr ? name : "?"));
      if (name != nullptr) XFree(name);
    }
    return std::exchange(seen_, {});
  }

 private:
  Display* d_;
  Window target_;
  Atom net_wm_state_ = 0;
  std::vector<std::string> seen_;
};

class WindowCommands : public quillory_testing::ShellSuite {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_app());
    shell::WindowSpec spec;
    spec.label = "main";
    spec.html = "<p>main</p>";
    ASSERT_TRUE(app_->create_window(spec));
    GtkWidget* w = app_->gtk_window("main");
    gtk_widget_show(w);
    ASSERT_TRUE(quillory_testing::spin_until([&] {
      GdkWindow* g = gtk_widget_get_window(w);
      return g != nullptr && gdk_window_is_visible(g);
    }));
  }
  // Lets every job posted so far run, and GDK's requests reach the server.
  void flush() {
    bool ran = false;
    ASSERT_TRUE(app_->main_thread()->post([&] { ran = true; }));
    ASSERT_TRUE(quillory_testing::spin_until([&] { return ran; }));
    gdk_display_sync(gdk_display_get_default());
  }

  Window xid() { return gdk_x11_window_get_xid(gtk_widget_get_window(app_->gtk_window("main"))); }
};

TEST_F(WindowCommands, LeavingFullScreenClearsAlwaysOnTopFirst) {
  StateRequests requests(xid());
  set_window_fullscreen(*app_, "main", true);
  EXPECT_TRUE(requests.take().empty());  // posted: nothing before the main loop runs it
  flush();
  EXPECT_EQ(requests.take(), (std::vector<std::string>{"+_NET_WM_STATE_FULLSCREEN"}));
  set_window_fullscreen(*app_, "main", false);
  flush();
  EXPECT_EQ(requests.take(), (std::vector<std::string>{"-_NET_WM_STATE_ABOVE", "-_NET_WM_STATE_FULLSCREEN"}));
}

// A window that is gone when the posted change runs, or never was, is
// skipped: nothing reaches another window.
TEST_F(WindowCommands, GoneWindowIsSkipped) {
  shell::WindowSpec spec;
  spec.label = "other";
  spec.html = "<p>other</p>";
  ASSERT_TRUE(app_->create_window(spec));
  StateRequests requests(xid());
  set_window_fullscreen(*app_, "other", false);  // posted while it exists
  ASSERT_TRUE(app_->destroy("other"));
  set_window_fullscreen(*app_, "nowhere", true);
  flush();
  EXPECT_FALSE(app_->has_window("other"));
  EXPECT_TRUE(requests.take().empty());
  const auto visible = app_->is_visible("main");
  ASSERT_TRUE(visible);
  EXPECT_TRUE(*visible);
  // The main window still takes its own change afterwards.
  set_window_fullscreen(*app_, "main", true);
  flush();
  EXPECT_EQ(requests.take(), (std::vector<std::string>{"+_NET_WM_STATE_FULLSCREEN"}));
}

TEST_F(WindowCommands, ButtonLayoutAsGtkHasIt) {
  GtkSettings* settings = gtk_settings_get_default();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(window_button_layout(nullptr), "");
  g_object_set(settings, "gtk-decoration-layout", "close,minimize:maximize", nullptr);
  EXPECT_EQ(window_button_layout(settings), "close,minimize:maximize");
  g_object_set(settings, "gtk-decoration-layout", ":close", nullptr);
  EXPECT_EQ(window_button_layout(settings), ":close");
  g_object_set(settings, "gtk-decoration-layout", nullptr, nullptr);
  EXPECT_EQ(window_button_layout(settings), "");
}

// ---- privacy_set ---------------------------------------------------------------

// "ok <json>" or "err <json>".
std::string outcome(const commands::Result& r) { return r ? "ok " + r->text : "err " + r.error().text; }

class Privacy : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kPlay = 12;
  void SetUp() override { rx_ = state::test::add_play(state_, kPlay, 1); }
  void TearDown() override {
    std::lock_guard lock(state_.plays_mu);
    state_.plays.clear();
  }
  std::string call(std::uint64_t id, bool on) { return outcome(runtime_.block_on(privacy_set(state_, id, on))); }

  rt::Runtime runtime_{{.worker_threads = 1, .name = "privacy"}};
  state::AppState state_;
  rt::Receiver<wire::DataMsg> rx_;
};

TEST_F(Privacy, UnknownPlay) {
  EXPECT_EQ(call(99, true), "err \"session not found\"");
}

TEST_F(Privacy, EverySendIsAMessageAndAFullQueueIsWaitedFor) {
  EXPECT_EQ(call(kPlay, true), "ok null");
  // The queue holds one: the second send waits until the first is taken.
  std::thread second([&] { EXPECT_EQ(call(kPlay, true), "ok null"); });
  for (int i = 0; i < 2; ++i) {
    auto got = runtime_.block_on(rx_.recv());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, wire::DataMsg(wire::data::Privacy{.on = true}));
  }
  second.join();
  EXPECT_EQ(call(kPlay, false), "ok null");
  auto off = runtime_.block_on(rx_.recv());
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, wire::DataMsg(wire::data::Privacy{.on = false}));
}

TEST_F(Privacy, ClosedQueue) {
  rx_ = {};
  EXPECT_EQ(call(kPlay, true), "err \"channel closed\"");
}

}  // namespace
}  // namespace quillory::io_cmds
