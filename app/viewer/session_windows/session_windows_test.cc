// Session windows on a real GTK shell under a private X server: detaching a
// play into its own window and back, the payload query, and closing, also
// through the app's window-event handler.
#include "app/viewer/session_windows/session_windows.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "app/shell/commands/dispatcher.h"
#include "app/shell/lifecycle/handlers.h"
#include "app/shell/lifecycle/window_focus.h"
#include "app/viewer/io_cmds/capture.h"
#include "app/viewer/native_view/render.h"
#include "app/viewer/remote_terminal/remote_terminal.h"
#include "app/viewer/session_cmds/commands.h"
#include "app/viewer/session_windows/commands.h"
#include "base/compiler_bugs.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "testing/shell_suite.h"
#include "testing/play_ui.h"
#include "testing/webview.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <gdk/gdkx.h>
#include <X11/Xutil.h>

QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN

namespace quillory::session_windows {
namespace {

using namespace std::chrono_literals;

class SessionWindows : public quillory_testing::ShellSuite {
 protected:
  static void SetUpTestSuite() {
    ShellSuite::SetUpTestSuite();
    setenv("NO_AT_BRIDGE", "1", 1);
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_app());
    app_->on_window_event([this](shell::App& a, const std::string& label, shell::WindowEvent e) {
      return lifecycle::on_window_event(a, state_, windows_, capture_, focus_, only_, label, e);
    });
    app_->on_run_event([this](shell::App&, shell::RunEvent) { ++exits_; });
    app_->listen("play-ended", [this](const std::string& p) { ended_.push_back(p); });
    app_->listen("session-reattached", [this](const std::string& p) { reattached_.push_back(p); });
    windows_.set_services(
        Services{.app = app_.get(), .state = &state_, .executor = runtime_.executor(), .ui = ui_});
    shell::WindowSpec main;
    main.label = "main";
    main.html = "<p>main</p>";
    ASSERT_TRUE(app_->create_window(main));
  }
  void TearDown() override {
    windows_.stop();  // the close tasks end while their runtime still runs
    ShellSuite::TearDown();
  }

  void add_play(std::uint64_t id) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    state::PlaySession p{.input_tx = {},
                         .data_tx = {},
                         .sender = {quillory_core::connection::session::SessionBinding(nullptr, 0, {})}};
#pragma GCC diagnostic pop
    std::lock_guard lock(state_.plays_mu);
    state_.plays.insert_or_assign(id, std::move(p));
  }
  bool has_play(std::uint64_t id) {
    std::lock_guard lock(state_.plays_mu);
    return state_.plays.contains(id);
  }

  void pump(std::chrono::milliseconds d = 50ms) { quillory_testing::spin_for(d); }
  bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    return quillory_testing::spin_until(pred, limit);
  }
  // Runs `op` on the runtime while this (the main) thread serves the GTK loop.
  template <class T>
  T serve(boost::asio::awaitable<T> op) {
    auto task = rt::spawn(runtime_, std::move(op), "test");
    EXPECT_TRUE(pump_until([&] { return task.is_finished(); }));
    return task.block();
  }
  Answer detach(std::uint64_t id, const json::Value& payload, std::string caller = "main") {
    return serve(windows_.detach_session(*app_, state_, std::move(caller), id, payload));
  }

  // Before the runtime, so that they outlive the tasks it starts.
  io_cmds::Capture capture_;
  lifecycle::WindowFocus focus_;
  remote_terminal::TerminalOnlyTable only_;
  session_windows::SessionWindows windows_{capture_};
  rt::Runtime runtime_;
  state::AppState state_;
  std::shared_ptr<quillory_testing::RecordingUi> ui_ = std::make_shared<quillory_testing::RecordingUi>();
  std::vector<std::string> ended_, reattached_;
  int exits_ = 0;
};

json::Value payload_named(std::string label) { return json::Value{{"session", {{"label", std::move(label)}}}}; }

TEST(SessionWindowTitle, LabelThenTargetNameThenSession) {
  const std::vector<std::pair<json::Value, std::string>> cases{
      {json::Value{{"session", {{"label", "Desk"}, {"target", {{"name", "Other"}}}}}}, "Quillory \u2014 Desk"},
      {json::Value{{"session", {{"label", 7}, {"target", {{"name", "Laptop"}}}}}}, "Quillory \u2014 Laptop"},
      {json::Value{{"session", {{"target", {{"name", 3}}}}}}, "Quillory \u2014 Session"},
      {json::Value(nullptr), "Quillory \u2014 Session"},
      {json::Value::array({1, 2}), "Quillory \u2014 Session"},
  };
  for (const auto& [payload, want] : cases) EXPECT_EQ(window_title(payload), want) << payload.dump();
  const auto spec = window_spec(12, json::Value(nullptr));
  EXPECT_EQ(spec.label, "session-12");
  EXPECT_EQ(spec.url, "quillory-app://localhost/?session=12");
  EXPECT_EQ(std::tuple(spec.width, spec.height, spec.min_width, spec.min_height), std::tuple(1100, 720, 640, 400));
}

TEST_F(SessionWindows, DetachOpensTheWindowWithTheVideoAndItsLimits) {
  add_play(1);
  ASSERT_TRUE(native_view::render::create_native_container_on_main(*app_, 1));
  ASSERT_TRUE(detach(1, payload_named("Desk")));
  ASSERT_TRUE(app_->has_window("session-1"));
  EXPECT_TRUE(*app_->is_visible("session-1"));
  EXPECT_EQ(windows_.owner(1), "session-1");
  EXPECT_TRUE(windows_.any());
  GtkWidget* w = app_->gtk_window("session-1");
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(w)), "Quillory \u2014 Desk");
  // The video surface now lives in the session window.
  EXPECT_EQ(gdk_window_get_parent(native_view::render::native_container(1)), gtk_widget_get_window(w));
  // The minimum size reaches the window manager's hints.
  pump();
  XSizeHints hints{};
  long supplied = 0;
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  ASSERT_TRUE(XGetWMNormalHints(dpy, gdk_x11_window_get_xid(gtk_widget_get_window(w)), &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(std::pair(hints.min_width, hints.min_height), std::pair(640, 400));
  native_view::render::destroy_native_container_on_main(1);
}

TEST_F(SessionWindows, DetachRefusalsLeaveTheFirstPayload) {
  add_play(2);
  EXPECT_EQ(detach(9, payload_named("x")).error(), "Session is not available to detach");
  EXPECT_EQ(detach(2, payload_named("x"), "session-2").error(), "Session is not available to detach");
  ASSERT_TRUE(detach(2, payload_named("first")));
  EXPECT_EQ(detach(2, payload_named("second")).error(), "Session already has a window");
  EXPECT_EQ(windows_.windows().detached_payload(2), payload_named("first"));
  // The payload query: only from the play's own window, only while detached.
  EXPECT_EQ(serve(windows_.detached_session("main", 2)).error(), "Wrong session window");
  EXPECT_EQ(serve(windows_.detached_session("session-2", 2)), payload_named("first"));
}

TEST_F(SessionWindows, ReattachSendsThePayloadToTheMainWindowAndClosesTheSessionWindow) {
  add_play(3);
  ASSERT_TRUE(detach(3, payload_named("Desk")));
  EXPECT_EQ(serve(windows_.reattach_session(*app_, "main", 3, json::Value(1))).error(),
            "Wrong session window");
  EXPECT_EQ(serve(windows_.reattach_session(*app_, "session-9", 3, json::Value(1))).error(),
            "Wrong session window");
  const json::Value back{{"pane", 2}};
  ASSERT_TRUE(serve(windows_.reattach_session(*app_, "session-3", 3, back)));
  EXPECT_TRUE(pump_until([&] { return !app_->has_window("session-3"); }));
  EXPECT_EQ(reattached_, std::vector<std::string>{R"({"pane":2})"});
  EXPECT_EQ(windows_.owner(3), "main");
  EXPECT_FALSE(windows_.any());
  EXPECT_TRUE(has_play(3));  // reattaching keeps the play
  EXPECT_EQ(serve(windows_.detached_session("session-3", 3)).error(), "Session window has closed");
}

TEST_F(SessionWindows, OtherLabelsAreNotTakenOver) {
  add_play(4);
  ASSERT_TRUE(detach(4, payload_named("Desk")));
  for (const char* label : {"session-", "session-ab", "session-4x", "session--4", "main", "files-4", "session-5"}) {
    EXPECT_FALSE(windows_.close(*app_, label)) << label;
  }
  pump();
  EXPECT_TRUE(app_->has_window("session-4"));
  EXPECT_TRUE(app_->has_window("main"));
  EXPECT_EQ(windows_.owner(4), "session-4");
  EXPECT_TRUE(ended_.empty());
  EXPECT_EQ(windows_.close_session_window(*app_, "session-7", 4).error(), "Wrong session window");
  EXPECT_EQ(windows_.close_session_window(*app_, "main", 5).error(), "Session window is unavailable");
  EXPECT_TRUE(has_play(4));
}

TEST_F(SessionWindows, TwoCloseRequestsGiveOneCloseAndOnePlayEnded) {
  add_play(5);
  ASSERT_TRUE(detach(5, payload_named("Desk")));
  // Two requests before the close task can get anywhere (it needs this thread).
  EXPECT_TRUE(windows_.close_session_window(*app_, "session-5", 5));
  EXPECT_TRUE(windows_.close(*app_, "session-5"));
  EXPECT_TRUE(windows_.is_closing(5));
  EXPECT_TRUE(pump_until([&] { return !app_->has_window("session-5") && !windows_.is_closing(5); }));
  pump(100ms);
  EXPECT_EQ(ended_, std::vector<std::string>{"5"});
  EXPECT_FALSE(has_play(5));  // the play was stopped
  EXPECT_FALSE(windows_.any());
  EXPECT_EQ(exits_, 0);  // the tray is on (quit_on_close false)
  EXPECT_TRUE(app_->has_window("main"));
}

TEST_F(SessionWindows, AReattachWaitingBehindAClosingWindowIsRefused) {
  add_play(6);
  ASSERT_TRUE(detach(6, payload_named("Desk")));
  auto held = runtime_.block_on(windows_.transfer_lock().acquire());
  ASSERT_TRUE(held);
  auto reattach =
      rt::spawn(runtime_, windows_.reattach_session(*app_, "session-6", 6, json::Value(nullptr)), "reattach");
  ASSERT_TRUE(pump_until([&] { return windows_.transfer_lock().waiting() == 1; }));
  // close never waits for TRANSFER: it answers while TRANSFER is held.
  EXPECT_TRUE(windows_.close(*app_, "session-6"));
  ASSERT_TRUE(pump_until([&] { return windows_.transfer_lock().waiting() == 2; }));
  held.reset();
  ASSERT_TRUE(pump_until([&] { return reattach.is_finished(); }));
  EXPECT_EQ(reattach.block().error(), "Session is closing");
  EXPECT_TRUE(pump_until([&] { return !app_->has_window("session-6") && !windows_.is_closing(6); }));
  EXPECT_EQ(ended_, std::vector<std::string>{"6"});
}

// The stop ends a close task still waiting for TRANSFER: once it has
// returned, that task stops no play and says nothing.
TEST_F(SessionWindows, TheStopEndsACloseTaskStillWaiting) {
  add_play(8);
  ASSERT_TRUE(detach(8, payload_named("Desk")));
  auto held = runtime_.block_on(windows_.transfer_lock().acquire());
  ASSERT_TRUE(held);
  EXPECT_TRUE(windows_.close(*app_, "session-8"));
  ASSERT_TRUE(pump_until([&] { return windows_.transfer_lock().waiting() == 1; }));
  windows_.stop();
  EXPECT_TRUE(windows_.transfer_lock().waiting() == 0);
  held.reset();
  pump(100ms);
  EXPECT_TRUE(has_play(8));
  EXPECT_TRUE(ended_.empty());
}

TEST_F(SessionWindows, ClosingTheLastSessionWindowEndsTheAppOnlyWithTheTrayOffAndTheMainWindowHidden) {
  struct Case {
    const char* name;
    bool quit_on_close;
    bool main_visible;
    bool exits;
  };
  const std::vector<Case> cases{
      {"tray on, main hidden", false, false, false},
      {"tray off, main visible", true, true, false},
      {"tray off, main hidden", true, false, true},  // last: the app ends here
  };
  std::uint64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_.quit_on_close.store(c.quit_on_close);
    add_play(id);
    ASSERT_TRUE(detach(id, payload_named("Desk")));
    if (c.main_visible) {
      ASSERT_TRUE(app_->show("main"));
    } else {
      ASSERT_TRUE(app_->hide("main"));
    }
    // As the desktop asks: through the app's window-event handler.
    ASSERT_TRUE(app_->close(label_of(id)));
    ASSERT_TRUE(pump_until([&] { return !app_->has_window(label_of(id)) && !windows_.is_closing(id); }));
    EXPECT_FALSE(has_play(id));
    pump(100ms);
    EXPECT_EQ(app_->exiting(), c.exits);
    EXPECT_EQ(exits_, c.exits ? 1 : 0);
    ++id;
  }
}

// The page side as the web UI speaks it.
constexpr const char kPage[] = R"html(<!doctype html><html><body><script>
window.call = (cmd, args) => window.webkit.messageHandlers.quillory.postMessage(JSON.stringify({cmd, args}))
  .then((r) => r, (e) => 'REJECT:' + String(e && e.message || e));
</script></body></html>)html";
constexpr const char kOrigin[] = "http://quillory.test";

TEST_F(SessionWindows, ThePagesCommandsReachTheBodiesWithTheirKeys) {
  commands::Dispatcher dispatcher(*app_, runtime_, state_);
  install_session_window_commands(dispatcher, windows_, *app_, state_, runtime_.executor(), nullptr);
  session_cmds::install_session_commands(dispatcher, capture_);
  app_->set_app_origins({kOrigin});
  app_->set_command_handler([&](shell::IpcCall& c) { return dispatcher.dispatch(c); });
  bool loaded = false;
  app_->on_page_load([&](shell::App&, const std::string& label, const std::string&, shell::PageLoad e) {
    if (label == "page" && e == shell::PageLoad::Finished) loaded = true;
  });
  shell::WindowSpec page;
  page.label = "page";
  page.html = kPage;
  page.base_uri = std::string(kOrigin) + "/";
  ASSERT_TRUE(app_->create_window(page));
  ASSERT_TRUE(pump_until([&] { return loaded; }));

  auto call = [&](const std::string& cmd, const std::string& args) {
    return quillory_testing::page_text(app_->web_view("page"),
                                       "return await call(" + json::Value(cmd).dump() + ", " + args + ");", 10s);
  };
  const std::string unknown = R"({"err":"session not found"})";
  const std::string null = R"({"ok":null})";
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"set_frame_pacing", R"({"id":99,"on":true})", null},
      {"render_hint", R"({"id":99,"kind":"engage"})", null},
      {"render_banner", R"({"id":99,"text":"b"})", null},
      {"render_toast", R"({"id":99,"text":"t"})", null},
      {"set_play_monitor", R"({"id":99,"displayIdx":1})", null},
      {"set_play_audio", R"({"id":99,"transmit":true,"mute":false})", unknown},
      {"reverse_play", R"({"id":99,"myId":"123 456 789"})", unknown},
      {"request_play_keyframe", R"({"id":99})", unknown},
      {"set_play_resolution", R"({"id":99,"width":1280,"height":720})", unknown},
      {"set_play_adapt", R"({"id":99,"w":1280,"h":720,"on":true})", unknown},
      {"set_play_encoder", R"({"id":99,"encoder":"x264"})", unknown},
      {"set_play_codec", R"({"id":99,"codec":"h265"})", unknown},
      {"set_play_fps", R"({"id":99,"fps":30})", unknown},
      {"set_play_bitrate", R"({"id":99,"kbps":8000})", unknown},
      {"set_play_quality", R"({"id":99,"quality":"latency"})", unknown},
      {"set_play_window", R"({"id":99})", unknown},
      {"set_play_window", R"({"id":99,"hwnd":42})", unknown},
      {"host_window_list", R"({"id":99})", unknown},
      {"detach_session", R"({"id":99,"payload":{"session":{"label":"x"}}})",
       R"({"err":"Session is not available to detach"})"},
      {"reattach_session", R"({"id":99,"payload":null})", R"({"err":"Wrong session window"})"},
      {"detached_session", R"({"id":99})", R"({"err":"Wrong session window"})"},
      {"close_session_window", R"({"id":99})", R"({"err":"Wrong session window"})"},
  };
  for (const auto& [cmd, args, want] : cases) EXPECT_EQ(call(cmd, args), want) << cmd << " " << args;
  app_->set_command_handler(nullptr);
}

}  // namespace
}  // namespace quillory::session_windows
QUILLORY_GCC12_COROUTINE_FRAMES_END
