// The viewer's input commands: the events they build, the active play and
// the capture hand-off of split view, and the pointer grab, called from real
// WebKitGTK pages through the bridge under a private X server.
#include "app/viewer/io_cmds/input.h"

#include <linux/input.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/commands/dispatcher.h"
#include "app/shell/gtk/shell.h"
#include "app/viewer/kbdhook/linux.h"
#include "base/json/json.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "core/input/scripted_evdev.h"
#include "testing/shell_suite.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/webview.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

namespace quillory::io_cmds {
namespace {

using namespace std::chrono_literals;
namespace wire = quillory_core::service::wire;
namespace ev = wire::event;
namespace evdev = quillory_core::input::evdev;
using Events = std::vector<wire::InputEvent>;

constexpr char kOrigin[] = "http://quillory.test";
constexpr char kDir[] = "/scripted/input";

// The focus and the window of each play, as the test sets them.
struct Windows {
  std::map<std::string, bool> focus;
  std::map<std::uint64_t, std::string> owner;

  WindowFocused focused() {
    return [this](const std::string& label) -> std::optional<bool> {
      auto it = focus.find(label);
      if (it == focus.end()) return std::nullopt;
      return it->second;
    };
  }
  WindowOf window_of() {
    return [this](std::uint64_t id) {
      auto it = owner.find(id);
      return it == owner.end() ? std::string("main") : it->second;
    };
  }
};

// A play's input queue, read by the test.
struct Play {
  explicit Play(std::size_t capacity = 256) {
    auto [t, r] = rt::Channel<wire::InputEvent>::bounded(capacity);
    tx = std::move(t);
    rx = std::move(r);
  }
  void add_to(state::AppState& st, std::uint64_t id) {
    std::lock_guard lock(st.plays_mu);
    st.plays.emplace(id, state::PlaySession{.input_tx = tx,
                                            .sender = {quillory_core::connection::session::SessionBinding(
                                                nullptr, 0, {})}});
  }
  Events drain() {
    while (auto e = rx.try_recv()) got.push_back(std::move(*e));
    return got;
  }
  rt::Sender<wire::InputEvent> tx;
  rt::Receiver<wire::InputEvent> rx;
  Events got;
};

TEST(CharEvent, ExactlyOneCharacter) {
  EXPECT_EQ(char_event("a"), wire::InputEvent(ev::Char{.ch = U'a'}));
  EXPECT_EQ(char_event("\xF0\x9F\x98\x80"), wire::InputEvent(ev::Char{.ch = U'\U0001F600'})) << "one emoji";
  EXPECT_EQ(char_event("é"), wire::InputEvent(ev::Char{.ch = U'\u00E9'}));
  for (std::string_view none : {std::string_view(""), std::string_view("ab"), std::string_view("e\xCC\x81"),
                                std::string_view("\xFF")})
    EXPECT_EQ(char_event(none), std::nullopt) << none;
}

// set_active_session against an armed keyboard capture on scripted devices.
class ActiveSession : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_.hooks().flags().FOCUSED.store(true);
    env_.emit = [](std::string_view) {};
    env_.devices = &devices_;
    env_.dir = kDir;
    env_.setxkbmap = (tmp_.path() / "no-such-setxkbmap").string();
    env_.pane_count = [this] { return state_.pane_count.load(); };
    keyboard_ = devices_.add(std::string(kDir) + "/event0", {.name = "Keyboard", .keys = {KEY_A, KEY_ESC}});
    a_.add_to(state_, kA);
    b_.add_to(state_, kB);
    windows_.focus = {{"main", true}, {"session-9", false}};
  }
  void TearDown() override {
    capture_.hooks().disable();
    EXPECT_TRUE(quillory_testing::eventually([this] { return capture_.hooks().running_threads() == 0; }));
  }
  // The capture armed and engaged for play A from the main window.
  void arm_a() {
    ASSERT_EQ(capture_start(capture_, env_, state_, "main", kA, false, windows_.focused(), windows_.window_of()),
              std::nullopt);
    capture_.hooks().engage(env_);
    ASSERT_TRUE(quillory_testing::eventually([&] { return keyboard_->grabbed(); }));
  }
  bool armed_for_a() {
    std::lock_guard lock(capture_.owner_mutex());
    return capture_.owner() && capture_.owner()->play_id == kA;
  }
  void activate(const std::string& window, std::uint64_t id) {
    set_active_session(capture_, state_, window, id, windows_.focused(), windows_.window_of());
  }

  static constexpr std::uint64_t kA = 3, kB = 4;
  quillory_testing::TempDir tmp_;
  evdev::ScriptedDevices devices_;
  std::shared_ptr<evdev::ScriptedDevices::Handle> keyboard_;
  kbdhook::linux::Env env_;
  state::AppState state_;
  Play a_, b_;
  Windows windows_;
  Capture capture_;  // last: its threads use what is above
};

TEST_F(ActiveSession, OnlyTheFocusedWindowThatShowsThePlayChangesIt) {
  activate("main", kA);
  EXPECT_EQ(state_.active_play.load(), kA);
  windows_.focus["main"] = false;
  activate("main", kB);
  EXPECT_EQ(state_.active_play.load(), kA) << "unfocused";
  windows_.focus["main"] = true;
  windows_.owner[kB] = "session-4";  // B was detached into its own window
  activate("main", kB);
  EXPECT_EQ(state_.active_play.load(), kA) << "the main window does not show B";
  activate("nowhere", kB);
  EXPECT_EQ(state_.active_play.load(), kA) << "a window whose focus is unknown";
}

TEST_F(ActiveSession, WithTwoPanesAnotherPlayEndsTheCaptureForGood) {
  state_.pane_count = 2;
  activate("main", kA);
  arm_a();
  activate("main", kB);
  EXPECT_FALSE(armed_for_a());
  EXPECT_TRUE(quillory_testing::eventually([&] { return !keyboard_->grabbed(); }));
  activate("main", kA);
  EXPECT_EQ(state_.active_play.load(), kA);
  EXPECT_FALSE(armed_for_a());
  EXPECT_FALSE(capture_.hooks().flags().RUNNING.load()) << "not armed again";
}

TEST_F(ActiveSession, WithOnePaneTheArmedCaptureStays) {
  activate("main", kA);
  arm_a();
  activate("main", kB);
  EXPECT_EQ(state_.active_play.load(), kB);
  EXPECT_TRUE(armed_for_a());
  EXPECT_TRUE(keyboard_->grabbed());
}

// The commands as the web UI calls them.
class InputCommands : public quillory_testing::ShellSuite {
 protected:
  static void SetUpTestSuite() {
    ShellSuite::SetUpTestSuite();
    setenv("NO_AT_BRIDGE", "1", 1);
    runtime_ = new rt::Runtime({.worker_threads = 2});
  }
  static void TearDownTestSuite() {
    delete runtime_;
    ShellSuite::TearDownTestSuite();
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_app());
    app_->set_app_origins({kOrigin});
    app_->on_page_load([this](shell::App&, const std::string& label, const std::string&, shell::PageLoad e) {
      if (e == shell::PageLoad::Finished) loaded_.push_back(label);
    });
    dispatcher_ = std::make_unique<commands::Dispatcher>(*app_, *runtime_, state_);
    windows_.focus = {{"main", true}, {"session-5", true}};
    windows_.owner = {{5, "session-5"}};
    install_input_commands(*dispatcher_, capture_, windows_.focused(), windows_.window_of());
    app_->set_command_handler([this](shell::IpcCall& c) { return dispatcher_->dispatch(c); });
    x_ = XOpenDisplay(nullptr);
    ASSERT_NE(x_, nullptr);
  }
  void TearDown() override {
    if (x_ != nullptr) XCloseDisplay(x_);
    app_->set_command_handler(nullptr);
    ShellSuite::TearDown();
  }

  void pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    (void)quillory_testing::spin_until(done, limit);
  }

  void page(const std::string& label) {
    shell::WindowSpec spec;
    spec.label = label;
    spec.html = R"html(<!doctype html><html><body><p>input</p><script>
window.call = (cmd, args) => window.webkit.messageHandlers.quillory.postMessage(JSON.stringify({cmd, args}))
  .then((r) => r, (e) => 'REJECT:' + String(e && e.message || e));
</script></body></html>)html";
    spec.base_uri = std::string(kOrigin) + "/";
    spec.width = 320;
    spec.height = 240;
    ASSERT_TRUE(app_->create_window(spec));
    pump_until([&] {
      return std::find(loaded_.begin(), loaded_.end(), label) != loaded_.end() &&
             gtk_widget_get_mapped(app_->gtk_window(label));
    });
    ASSERT_NE(std::find(loaded_.begin(), loaded_.end(), label), loaded_.end()) << label << " did not load";
  }

  // Runs `body` as an async function in the page and gives its result as text.
  std::string js(const std::string& label, const std::string& body) {
    return quillory_testing::page_text(app_->web_view(label), body, 10s);
  }
  std::string call(const std::string& cmd, const std::string& args, const std::string& label = "main") {
    return js(label, "return await call(" + json::Value(cmd).dump() + ", " + args + ");");
  }
  // Lets every job posted to the main thread so far run.
  void flush_main() {
    bool ran = false;
    ASSERT_TRUE(app_->main_thread()->post([&] { ran = true; }));
    pump_until([&] { return ran; });
    XSync(x_, False);
  }
  // Whether the pointer is grabbed by someone else: another client's grab fails.
  bool pointer_grabbed() {
    const int status = XGrabPointer(x_, DefaultRootWindow(x_), False, ButtonPressMask, GrabModeAsync, GrabModeAsync,
                                    0L, 0L, CurrentTime);
    if (status == GrabSuccess) XUngrabPointer(x_, CurrentTime);
    XSync(x_, False);
    return status == AlreadyGrabbed;
  }

  static constexpr char kNull[] = R"({"ok":null})";
  static inline rt::Runtime* runtime_ = nullptr;
  state::AppState state_;
  Windows windows_;
  Capture capture_;  // outlives the dispatcher its commands are installed in
  std::unique_ptr<commands::Dispatcher> dispatcher_;
  std::vector<std::string> loaded_;
  Display* x_ = nullptr;
};

TEST_F(InputCommands, EachCommandForwardsItsOneEvent) {
  page("main");
  Play play;
  play.add_to(state_, 1);
  EXPECT_EQ(call("input_pointer", R"({"id":1,"x":0.25,"y":1.5})"), kNull);
  EXPECT_EQ(call("input_button", R"({"id":1,"button":2,"down":true})"), kNull);
  EXPECT_EQ(call("input_scroll", R"({"id":1,"dx":-40,"dy":120.5})"), kNull);
  EXPECT_EQ(call("input_key", R"({"id":1,"code":30,"down":false})"), kNull);
  EXPECT_EQ(call("input_char", R"({"id":1,"ch":"😀"})"), kNull);
  EXPECT_EQ(call("input_char", R"({"id":1,"ch":""})"), kNull);
  EXPECT_EQ(call("input_char", R"({"id":1,"ch":"ab"})"), kNull);
  EXPECT_EQ(play.drain(), (Events{ev::PointerMotion{.x = 0.25, .y = 1.5}, ev::PointerButton{.button = 2, .down = true},
                                  ev::Scroll{.dx = -40, .dy = 120.5, .phase = 0, .momentum = 0},
                                  ev::Key{.code = 30, .down = false}, ev::Char{.ch = U'\U0001F600'}}));
}

TEST_F(InputCommands, AnUnknownPlayAnswersNullSendsNothingAndWarns) {
  page("main");
  Play play;
  play.add_to(state_, 1);
  auto logs = quillory_testing::capture_logs("quillory::util");
  logs->take();
  EXPECT_EQ(call("input_pointer", R"({"id":2,"x":0.5,"y":0.5})"), kNull);
  EXPECT_EQ(call("input_key", R"({"id":2,"code":30,"down":true})"), kNull);
  EXPECT_TRUE(play.drain().empty());
  const auto lines = logs->take();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_TRUE(l.starts_with("input for an unknown play session dropped")) << l;
}

TEST_F(InputCommands, AStalledQueueLosesMotionButNeverAButtonRelease) {
  page("main");
  Play play(4);
  play.add_to(state_, 1);
  // Twenty moves and then a release, all at once, while nothing drains the queue.
  (void)js("main", R"(
    const calls = [];
    for (let i = 0; i < 20; ++i) calls.push(call('input_pointer', {id: 1, x: i / 20, y: 0}));
    calls.push(call('input_button', {id: 1, button: 0, down: false}));
    window.flood = Promise.all(calls);
    return true;)");
  // The release waits for room; the moves that found none are gone.
  pump_until([&] { return play.rx.size() == 4; });
  ASSERT_EQ(play.rx.size(), 4u);
  pump_until([&] {
    const auto got = play.drain();
    return std::find(got.begin(), got.end(), wire::InputEvent(ev::PointerButton{.button = 0, .down = false})) !=
           got.end();
  });
  // Every call answered null, the lost moves too.
  EXPECT_EQ(js("main", "return JSON.stringify(await window.flood);"),
            json::Value(std::vector<std::string>(21, kNull)).dump());
  const auto got = play.drain();
  const auto releases = std::count(got.begin(), got.end(), wire::InputEvent(ev::PointerButton{.button = 0, .down = false}));
  EXPECT_EQ(releases, 1);
  EXPECT_LT(got.size(), 21u) << "some motion was dropped";
}

TEST_F(InputCommands, SetActiveSessionTakesTheCallingWindow) {
  page("main");
  page("session-5");
  EXPECT_EQ(call("set_active_session", R"({"playId":5})", "main"), kNull);
  EXPECT_EQ(state_.active_play.load(), 0u) << "play 5 is shown by session-5";
  EXPECT_EQ(call("set_active_session", R"({"playId":5})", "session-5"), kNull);
  EXPECT_EQ(state_.active_play.load(), 5u);
}

TEST_F(InputCommands, ConfinePointerGrabsForTheOwnerAndOffReleasesAnyGrab) {
  page("main");
  page("session-5");
  EXPECT_FALSE(pointer_grabbed());
  {
    std::lock_guard lock(capture_.owner_mutex());
    capture_.owner() = CaptureOwner{.play_id = 5, .window = "session-5"};
  }
  EXPECT_EQ(call("confine_pointer", R"({"on":true})", "main"), kNull);
  flush_main();
  EXPECT_FALSE(pointer_grabbed()) << "main does not own the capture";

  EXPECT_EQ(call("confine_pointer", R"({"on":true})", "session-5"), kNull);
  flush_main();
  EXPECT_TRUE(pointer_grabbed());
  {
    std::lock_guard lock(capture_.owner_mutex());
    capture_.owner().reset();
  }
  // Off from another window releases the grab all the same.
  EXPECT_EQ(call("confine_pointer", R"({"on":false})", "main"), kNull);
  flush_main();
  EXPECT_FALSE(pointer_grabbed());
}

TEST_F(InputCommands, AGrabHeldByAnotherClientIsAWarning) {
  page("main");
  auto logs = quillory_testing::capture_logs("quillory::io_cmds");
  logs->take();
  ASSERT_EQ(XGrabPointer(x_, DefaultRootWindow(x_), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, 0L, 0L,
                         CurrentTime),
            GrabSuccess);
  XSync(x_, False);
  EXPECT_EQ(call("confine_pointer", R"({"on":true})", "main"), kNull);
  flush_main();
  EXPECT_EQ(logs->take(), (std::vector<std::string>{"confine_pointer: XGrabPointer failed status=" +
                                                    std::to_string(AlreadyGrabbed)}));
  XUngrabPointer(x_, CurrentTime);
  XSync(x_, False);
}

}  // namespace
}  // namespace quillory::io_cmds
