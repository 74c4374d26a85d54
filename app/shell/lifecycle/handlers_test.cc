// The handlers on a real GTK shell under a private X server and session bus.
#include "app/shell/lifecycle/handlers.h"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "app/shell/commands/dispatcher.h"
#include "app/shell/lifecycle/auto_connect.h"
#include "app/shell/lifecycle/run.h"
#include "app/shell/lifecycle/window_focus.h"
#include "app/viewer/controllers/pads.h"
#include "app/viewer/io_cmds/capture.h"
#include "app/viewer/remote_terminal/remote_terminal.h"
#include "app/viewer/session_windows/session_windows.h"
#include "base/log/log.h"
#include "base/rt/rt.h"
#include "testing/desktop_suite.h"
#include "testing/eventually.h"
#include "testing/procfs.h"
#include "testing/temp_dir.h"
#include "testing/webview.h"
#include "testing/xvfb.h"

namespace quillory::lifecycle {
namespace {

using namespace std::chrono_literals;

class Desktop : public quillory_testing::DesktopSuite {
 protected:
  static void SetUpTestSuite() {
    DesktopSuite::SetUpTestSuite();
    use_in_process();
  }

  void SetUp() override {
    log_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    quillory_base::log::add_sink(log_);
    state_.account = &account_;
    auto app = shell::App::create(nullptr, nullptr);
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    app_->on_window_event([this](shell::App& a, const std::string& label, shell::WindowEvent e) {
      return on_window_event(a, state_, windows_, capture_, focus_, only_, label, e);
    });
    app_->on_run_event([this](shell::App&, shell::RunEvent) { ++exits_; });
  }

  void window(const std::string& label, bool visible = true) {
    shell::WindowSpec spec;
    spec.label = label;
    spec.html = "<p>" + label + "</p>";
    spec.visible = visible;
    ASSERT_TRUE(app_->create_window(spec));
  }

  // Lets GTK deliver what the requests above queued.
  void pump(std::chrono::milliseconds d = 200ms) { quillory_testing::spin_for(d); }

  bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    return quillory_testing::spin_until(pred, limit);
  }

  // The capture's FOCUSED flag, which the handler sets.
  std::atomic<bool>& focused() { return capture_.hooks().flags().FOCUSED; }

  bool logged(const std::string& text) {
    for (const auto& line : log_->last_formatted()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_;
  quillory::account::Account account_;
  AppState state_;
  io_cmds::Capture capture_;
  WindowFocus focus_;
  remote_terminal::TerminalOnlyTable only_;
  session_windows::SessionWindows windows_{capture_};
  controllers::PadService pads_;  // outlives the helpers' pad watcher
  deep_link::Pending links_;      // outlives the helpers' show watcher
  std::unique_ptr<shell::App> app_;
  Helpers helpers_;  // after app_: stopped before the shell goes
  int exits_ = 0;
};


TEST_F(Desktop, ClosingMainWithTrayOnHidesItAndTrayShowBringsItBack) {
  window(kMainLabel);
  auto tray = setup(*app_, state_, build_context(), helpers_, pads_, capture_, links_);
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_EQ((*tray)->item_texts(), (std::vector<std::string>{"Show Quillory", "Quit"}));
  ASSERT_TRUE(app_->close(kMainLabel));
  pump();
  ASSERT_TRUE(app_->has_window(kMainLabel));
  EXPECT_FALSE(*app_->is_visible(kMainLabel));
  EXPECT_FALSE(app_->exiting());
  EXPECT_TRUE((*tray)->activate("show"));
  EXPECT_TRUE(*app_->is_visible(kMainLabel));
  EXPECT_TRUE(pump_until([&] { return focused().load(); }));  // shown, restored and focused
}

TEST_F(Desktop, TrayQuitExitsWithZero) {
  window(kMainLabel);
  auto tray = setup(*app_, state_, build_context(), helpers_, pads_, capture_, links_);
  ASSERT_TRUE(tray);
  std::thread([mt = app_->main_thread(), &tray] { (void)mt->call([&] { (*tray)->activate("quit"); }); }).detach();
  EXPECT_EQ(app_->run(), 0);
  EXPECT_EQ(exits_, 1);
}

TEST_F(Desktop, ClosingMainWithTrayOffClosesItAndEndsTheApp) {
  state_.quit_on_close = true;
  window(kMainLabel);
  std::thread([mt = app_->main_thread(), this] {
    (void)mt->call([this] { (void)app_->close(kMainLabel); });
  }).detach();
  EXPECT_EQ(app_->run(), 0);
  EXPECT_FALSE(app_->has_window(kMainLabel));
  EXPECT_EQ(exits_, 1);
}

TEST_F(Desktop, ClosingOtherWindowsIsNotVetoed) {
  window(kMainLabel);
  window("terminal-3");
  ASSERT_TRUE(app_->close("terminal-3"));
  pump();
  EXPECT_FALSE(app_->has_window("terminal-3"));
  EXPECT_TRUE(app_->has_window(kMainLabel));
}

TEST_F(Desktop, ATerminalWindowThatGoesIsToldToItsSessions) {
  std::vector<std::uint64_t> told;
  only_.set({.client = [](std::uint64_t) { return std::nullopt; },
             .window_closed = [&](std::uint64_t id) { told.push_back(id); }});
  window(kMainLabel);
  for (const char* label : {"terminal-3", "terminal-x", "terminal-"}) window(label);
  for (const char* label : {"terminal-3", "terminal-x", "terminal-"}) ASSERT_TRUE(app_->destroy(label));
  pump();
  EXPECT_EQ(told, std::vector<std::uint64_t>{3});
  only_.set({});
}

TEST_F(Desktop, DestroyingAnApprovalWindowRefusesItsRequest) {
  window(kMainLabel);
  std::map<std::uint64_t, quillory_base::rt::OneshotReceiver<AuthDecision>> waiting;
  for (std::uint64_t n : {7u, 8u, 9u}) {
    auto [tx, rx] = quillory_base::rt::Oneshot<AuthDecision>::make();
    waiting[n] = std::move(rx);
    state_.approvals.emplace(n, std::move(tx));
  }
  // A request whose waiter has gone: the refusal is dropped without harm.
  state_.approvals.emplace(10, quillory_base::rt::Oneshot<AuthDecision>::make().first);
  for (const char* label : {"approve-7", "approve-08", "approve-", "approve--9", "approve-10"}) {
    window(label);
    ASSERT_TRUE(app_->close(label));
  }
  pump();
  for (std::uint64_t n : {7u, 8u}) {
    auto got = waiting[n].try_recv();
    ASSERT_TRUE(got) << n;
    EXPECT_EQ(*got, (AuthDecision{.allowed = false, .view_only = false}));
  }
  EXPECT_EQ(waiting[9].try_recv().error(), quillory_base::rt::OneshotError::Empty);
  EXPECT_EQ(state_.approvals.size(), 1u);
  window("approve-+9");
  ASSERT_TRUE(app_->destroy("approve-+9"));
  EXPECT_TRUE(waiting[9].try_recv());
}

TEST_F(Desktop, FocusIsTrackedAcrossWindowsAndBlurIsEmitted) {
  int blurs = 0;
  app_->listen("window-blur", [&](const std::string& payload) {
    EXPECT_EQ(payload, "null");
    ++blurs;
  });
  window(kMainLabel);
  window("session-1");
  using E = shell::WindowEvent;
  on_window_event(*app_, state_, windows_, capture_, focus_, only_, kMainLabel, E::FocusGained);
  EXPECT_TRUE(focused());
  EXPECT_TRUE(focus_.has(kMainLabel));  // recorded in the focus handed to the handler
  // Focus moves to the session window: one blur, still focused.
  on_window_event(*app_, state_, windows_, capture_, focus_, only_, kMainLabel, E::FocusLost);
  on_window_event(*app_, state_, windows_, capture_, focus_, only_, "session-1", E::FocusGained);
  EXPECT_EQ(blurs, 1);
  EXPECT_TRUE(focused());
  // Destroyed without losing the focus first: the flag must not stay on.
  ASSERT_TRUE(app_->destroy("session-1"));
  EXPECT_FALSE(focused());
  EXPECT_FALSE(focus_.any());
  // Real focus from the X server reaches the same handler.
  ASSERT_TRUE(app_->set_focus(kMainLabel));
  EXPECT_TRUE(pump_until([&] { return focused().load(); }));
}

TEST_F(Desktop, SafetyNetShowsAMainWindowThePageNeverShowed) {
  window(kMainLabel, /*visible=*/false);
  auto net = start_safety_net(*app_, 100ms);
  EXPECT_TRUE(pump_until([&] { return *app_->is_visible(kMainLabel); }));
  EXPECT_TRUE(logged("the page did not show the main window in 4 s; the safety net shows it"));
}

TEST_F(Desktop, SafetyNetStaysQuietWhenThePageShowedTheWindow) {
  window(kMainLabel, /*visible=*/true);
  auto net = start_safety_net(*app_, 50ms);
  pump(400ms);
  EXPECT_FALSE(logged("safety net"));
}

TEST_F(Desktop, PageLoadsAreLogged) {
  app_->on_page_load([](shell::App&, const std::string& label, const std::string& url, shell::PageLoad e) {
    on_page_load(label, url, e);
  });
  window(kMainLabel);
  EXPECT_TRUE(pump_until([&] { return logged("page load window=main url=about:blank event=finished"); }));
  EXPECT_TRUE(logged("page load window=main url=about:blank event=started"));
}

class Kiosk : public Desktop {
 protected:
  void SetUp() override {
    Desktop::SetUp();
    setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
    std::filesystem::create_directories(config_.path() / "dev.quillory.app");
    window(kMainLabel);
  }
  bool kiosk_after_setup(const std::optional<AutoConnect>& target) {
    auto tray = setup(*app_, state_, build_context(), helpers_, pads_, capture_, links_, std::nullopt, target);
    EXPECT_TRUE(tray);
    return capture_.hooks().flags().KIOSK_ENGAGE.load();
  }
  quillory_testing::TempDir config_;
};

TEST_F(Kiosk, EngagedByACommandLineTarget) {
  EXPECT_TRUE(kiosk_after_setup(AutoConnect{.id = "123456789", .pw = "", .mode = "remote", .nofullscreen = false}));
}

TEST_F(Kiosk, MarkerBesideTheConfigPreventsIt) {
  std::filesystem::create_directory(config_.path() / "dev.quillory.app" / ".skip-autoconnect");  // even a directory
  EXPECT_FALSE(kiosk_after_setup(AutoConnect{.id = "123456789", .pw = "", .mode = "remote", .nofullscreen = false}));
}

TEST_F(Kiosk, StaysOffWithoutATarget) {
  EXPECT_FALSE(kiosk_after_setup(std::nullopt));
}

// What run() owns, taken through the close-last-window path and its ordered stop.
class Owners : public quillory_testing::DesktopSuite {
 protected:
  static void SetUpTestSuite() {
    DesktopSuite::SetUpTestSuite();
    use_in_process();
  }
};

bool has_thread(const std::string& name) {
  auto names = quillory_testing::thread_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Sets the flag when the task's frame goes, however the task ended.
struct FlagOnDrop {
  std::atomic<bool>* flag;
  ~FlagOnDrop() { flag->store(true); }
};

boost::asio::awaitable<void> waits_for_ever(std::atomic<bool>* ended) {
  FlagOnDrop guard{ended};
  co_await quillory_base::rt::sleep_for(std::chrono::hours(1));
}

TEST_F(Owners, ClosingTheLastWindowWithTrayOffEndsTheLoopAndTheStopJoinsEverything) {
  // Both outlive the shell's handler.
  io_cmds::Capture capture;
  WindowFocus focus;
  remote_terminal::TerminalOnlyTable only;
  session_windows::SessionWindows windows(capture);
  AppOwners owned;
  auto app = shell::App::create(nullptr, nullptr);
  ASSERT_TRUE(app) << app.error();
  owned.app = std::move(*app);
  owned.runtime = std::make_unique<quillory_base::rt::Runtime>(quillory_base::rt::RuntimeOptions{.name = "owned"});
  owned.dispatcher = std::make_unique<commands::Dispatcher>(*owned.app, *owned.runtime, *owned.state);
  AppState* state = owned.state.get();
  owned.app->on_window_event(
      [state, &windows, &capture, &focus, &only](shell::App& a, const std::string& label, shell::WindowEvent e) {
        return on_window_event(a, *state, windows, capture, focus, only, label, e);
      });
  shell::WindowSpec spec;
  spec.label = kMainLabel;
  spec.html = "<p>main</p>";
  ASSERT_TRUE(owned.app->create_window(spec));
  auto tray = setup(*owned.app, *state, build_context(), owned.helpers, *owned.pads, *owned.capture, owned.deep_links);
  ASSERT_TRUE(tray) << tray.error();
  std::atomic<bool> ended{false};
  quillory_base::rt::spawn(*owned.runtime, waits_for_ever(&ended), "for-ever").detach();
  for (const char* name : {"owned-w0", "owned-b0", "pad-watch", "show-watch"}) {
    EXPECT_TRUE(quillory_testing::eventually([&] { return has_thread(name); })) << name;
  }

  state->quit_on_close = true;
  shell::App* shell = owned.app.get();
  ASSERT_TRUE(shell->main_thread()->post([shell] { (void)shell->close(kMainLabel); }));
  EXPECT_EQ(shell->run(), 0);
  tray->reset();
  owned.stop_in_order();

  EXPECT_TRUE(ended.load()) << "the runtime's stop cancels a task that never ends by itself";
  EXPECT_FALSE(owned.state);
  EXPECT_FALSE(owned.app);
  for (const char* name : {"owned-w0", "owned-b0", "pad-watch", "show-watch", "sdl-pads"}) {
    // A joined thread can stay listed in /proc for a moment while the kernel releases it.
    EXPECT_TRUE(quillory_testing::eventually([&] { return !has_thread(name); }, std::chrono::seconds(1)))
        << name << " outlived the stop";
  }
  owned.stop_in_order();  // a second stop, as the destructor makes, does nothing
}

}  // namespace
}  // namespace quillory::lifecycle
