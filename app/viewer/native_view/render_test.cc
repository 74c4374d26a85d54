#include "app/viewer/native_view/render.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/shared/process/children.h"
#include "app/shell/gtk/shell.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/short_names.h"
#include "testing/child.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/shell_suite.h"
#include "testing/temp_dir.h"
#include "testing/webview.h"

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace quillory::native_view::render {
namespace {

using namespace std::chrono_literals;

// What the X server says about a window, asked on a connection of its own
// (the renderer's view).
struct XState {
  bool exists = false;
  bool mapped = false;
  int x = 0, y = 0, w = 0, h = 0;
  Window parent = 0;
};

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

XState x_state(Display* d, std::uint64_t xid) {
  gdk_display_sync(gdk_display_get_default());
  XState s;
  XWindowAttributes a{};
  auto* old = XSetErrorHandler(ignore_x_error);
  const Status got = XGetWindowAttributes(d, static_cast<Window>(xid), &a);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  const Status tree = got ? XQueryTree(d, static_cast<Window>(xid), &root, &parent, &children, &n) : 0;
  XSync(d, False);
  XSetErrorHandler(old);
  if (children != nullptr) XFree(children);
  if (!got) return s;
  s.exists = true;
  s.mapped = a.map_state != IsUnmapped;
  s.x = a.x;
  s.y = a.y;
  s.w = a.width;
  s.h = a.height;
  s.parent = tree ? parent : 0;
  return s;
}

class Containers : public quillory_testing::ShellSuite {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_app());
    for (const char* label : {"main", "session-7"}) {
      shell::WindowSpec spec;
      spec.label = label;
      spec.html = std::string("<p>") + label + "</p>";
      ASSERT_TRUE(app_->create_window(spec));
    }
    x_ = XOpenDisplay(nullptr);
    ASSERT_NE(x_, nullptr);
  }

  void TearDown() override {
    for (std::uint64_t id = 0; id < 32; ++id) destroy_native_container_on_main(id);
    EXPECT_EQ(native_container_count(), 0u);
    if (x_ != nullptr) XCloseDisplay(x_);
    app_.reset();
  }

  // Runs `op` on the runtime while this (the main) thread spins the loop
  // that answers it.
  template <class T>
  T run(asio::awaitable<T> op) {
    std::optional<T> out;
    std::atomic<bool> done{false};
    auto task = rt::spawn(
        runtime_,
        [](asio::awaitable<T> op, std::optional<T>& out, std::atomic<bool>& done) -> asio::awaitable<void> {
          out.emplace(co_await std::move(op));
          done = true;
        }(std::move(op), out, done),
        "test");
    EXPECT_TRUE(quillory_testing::spin_until([&] { return done.load(); }));
    return std::move(*out);
  }

  // Lets every job posted so far run.
  void flush() {
    bool ran = false;
    ASSERT_TRUE(app_->main_thread()->post([&] { ran = true; }));
    ASSERT_TRUE(quillory_testing::spin_until([&] { return ran; }));
  }

  std::uint64_t xid_of_window(const std::string& label) {
    GdkWindow* w = gtk_widget_get_window(app_->gtk_window(label));
    return w != nullptr ? gdk_x11_window_get_xid(w) : 0;
  }

  std::uint64_t create(std::uint64_t id) {
    auto xid = run(create_native_container(*app_, id));
    EXPECT_TRUE(xid);
    return xid.value_or(0);
  }

  rt::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 1, .name = "nv"}};
  Display* x_ = nullptr;
};

TEST_F(Containers, TheMainWindowsIdAndAHiddenOneByOneChildOfIt) {
  const auto main_xid = run(window_xid(*app_));
  ASSERT_TRUE(main_xid);
  EXPECT_EQ(*main_xid, xid_of_window("main"));
  const std::uint64_t xid = create(1);
  EXPECT_EQ(run(container_xid(*app_, 1)), xid);
  EXPECT_EQ(run(container_xid(*app_, 2)), std::nullopt);
  const XState s = x_state(x_, xid);
  ASSERT_TRUE(s.exists);
  EXPECT_FALSE(s.mapped);
  EXPECT_EQ(s.w, 1);
  EXPECT_EQ(s.h, 1);
  EXPECT_EQ(s.parent, *main_xid);
  EXPECT_TRUE(gdk_window_get_pass_through(native_container(1)));
}

TEST_F(Containers, RectanglesPlaceShowAndHideKeepingThePosition) {
  const std::uint64_t xid = create(1);
  native_container_rect(*app_, 1, 10, 20, 640, 360);
  flush();
  XState s = x_state(x_, xid);
  EXPECT_TRUE(s.mapped);
  EXPECT_EQ((std::vector{s.x, s.y, s.w, s.h}), (std::vector{10, 20, 640, 360}));
  struct Case {
    int w, h;
  };
  for (const Case c : {Case{0, 360}, Case{640, -1}, Case{0, 0}, Case{-5, -5}}) {
    native_container_rect(*app_, 1, 300, 300, 640, 360);
    native_container_rect(*app_, 1, 99, 99, c.w, c.h);
    flush();
    s = x_state(x_, xid);
    EXPECT_FALSE(s.mapped) << c.w << "x" << c.h;
    EXPECT_EQ((std::vector{s.x, s.y, s.w, s.h}), (std::vector{300, 300, 640, 360})) << c.w << "x" << c.h;
  }
  set_container_visible(*app_, 1, true);
  flush();
  EXPECT_TRUE(x_state(x_, xid).mapped);
  set_container_visible(*app_, 1, false);
  flush();
  EXPECT_FALSE(x_state(x_, xid).mapped);
  native_container_rect(*app_, 3, 0, 0, 10, 10);  // no container: nothing
  set_container_visible(*app_, 3, true);
  flush();
  EXPECT_EQ(native_container_count(), 1u);
}

TEST_F(Containers, ARectangleFromAWindowThatDoesNotOwnThePlayChangesNothing) {
  const std::uint64_t xid = create(7);
  native_view_rect(*app_, "main", "session-7", 7, 10, 20, 640, 360);  // the play is detached
  flush();
  XState s = x_state(x_, xid);
  EXPECT_FALSE(s.mapped);
  EXPECT_EQ((std::vector{s.x, s.y, s.w, s.h}), (std::vector{0, 0, 1, 1}));
  native_view_rect(*app_, "session-7", "session-7", 7, 10, 20, 640, 360);
  flush();
  s = x_state(x_, xid);
  EXPECT_TRUE(s.mapped);
  EXPECT_EQ((std::vector{s.x, s.y, s.w, s.h}), (std::vector{10, 20, 640, 360}));
}

TEST_F(Containers, CreatingTwiceLeavesOneAndTheFirstIsReleased) {
  const std::uint64_t first = create(4);
  native_container_rect(*app_, 4, 0, 0, 50, 50);
  flush();
  ASSERT_TRUE(x_state(x_, first).mapped);
  const std::uint64_t second = create(4);
  EXPECT_NE(first, second);
  EXPECT_EQ(native_container_count(), 1u);
  EXPECT_EQ(run(container_xid(*app_, 4)), second);
  const XState old = x_state(x_, first);
  EXPECT_FALSE(old.exists && old.mapped);
  EXPECT_FALSE(old.exists) << "released windows are destroyed";
}

TEST_F(Containers, RekeyingMovesTheEntryAndReleasesTheOccupant) {
  const std::uint64_t parked = create(3);
  const std::uint64_t occupant = create(5);
  native_container_rect(*app_, 3, 5, 6, 70, 80);
  rename_native_container(*app_, 3, 5);
  flush();
  EXPECT_EQ(native_container_count(), 1u);
  EXPECT_EQ(native_container(3), nullptr);
  EXPECT_EQ(run(container_xid(*app_, 5)), parked);
  const XState s = x_state(x_, parked);
  EXPECT_TRUE(s.mapped) << "unchanged in place and visibility";
  EXPECT_EQ((std::vector{s.x, s.y, s.w, s.h}), (std::vector{5, 6, 70, 80}));
  EXPECT_FALSE(x_state(x_, occupant).exists);
  rename_native_container(*app_, 9, 5);  // nothing under 9: nothing happens
  rename_native_container(*app_, 5, 5);
  flush();
  EXPECT_EQ(run(container_xid(*app_, 5)), parked);
  destroy_native_container(*app_, 5);
  flush();
  EXPECT_EQ(native_container_count(), 0u);
  EXPECT_FALSE(x_state(x_, parked).exists);
}

TEST_F(Containers, MovingToAnotherWindowReparentsHidden) {
  const std::uint64_t xid = create(7);
  native_container_rect(*app_, 7, 10, 10, 100, 100);
  auto moved = run(move_to_window(*app_, 7, "session-7"));
  EXPECT_TRUE(moved) << moved.error();
  XState s = x_state(x_, xid);
  EXPECT_FALSE(s.mapped);
  EXPECT_EQ(s.parent, xid_of_window("session-7"));
  EXPECT_EQ((std::vector{s.x, s.y}), (std::vector{0, 0}));
  EXPECT_EQ(run(move_to_window(*app_, 7, "session-8")), (std::expected<void, std::string>(std::unexpect,
                                                                                          "window not found")));
  EXPECT_EQ(x_state(x_, xid).parent, xid_of_window("session-7")) << "no change on failure";
  EXPECT_TRUE(run(move_to_window(*app_, 8, "main"))) << "no container is no error";
  EXPECT_TRUE(run(move_to_window(*app_, 7, "main")));
  EXPECT_EQ(x_state(x_, xid).parent, xid_of_window("main"));
}

// ---- rotation -------------------------------------------------------------------

struct Record {
  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu
};

class FakeSink final : public render_stats::StatusSink {
 public:
  explicit FakeSink(std::shared_ptr<Record> r) : r_(std::move(r)) {}
  void emit(std::string_view name, std::string payload) override {
    std::lock_guard lock(r_->mu);
    r_->calls.push_back(std::string(name) + " " + payload);
  }
  void engage_render() override {}
  void set_render_focused(bool) override {}

 private:
  std::shared_ptr<Record> r_;
};

TEST(RotationSwitch, QuilloryRotateFixesNonMultiplesOf360) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false}, {"90", true},  {"+90", true},  {"450", true}, {"0", false},   {"360", false},
      {"720", false},        {"-90", false}, {"abc", false}, {"", false},  {" 90", false}, {"4294967296", false},
  };
  for (const auto& [value, fixed] : cases) {
    EXPECT_EQ(local_rotation_fixed(value ? std::optional<std::string_view>(*value) : std::nullopt), fixed)
        << value.value_or("unset");
  }
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> counter = {
      {0, 0}, {90, 270}, {180, 180}, {270, 90}, {360, 0}, {450, 270}, {720, 0}, {4294967295u, 105}};
  for (const auto& [host, want] : counter) EXPECT_EQ(counter_rotation(host), want) << host;
}

class Rotation : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writes its arguments to args-<pid>, prints one statistics line and then
    // stays, as the rotated renderer would.
    program_ = dir_.path() / "fake-render";
    std::ofstream(program_) << "#!/bin/sh\n"
                            << "printf '%s\\n' \"$@\" > '" << dir_.path().string() << "/args-'$$\n"
                            << "echo 'vidsink-dims 2x2'\n"
                            << "echo 'vidsink-fps 30.0 640x480 2.0 4.0'\n"
                            << "exec sleep 600\n";
    fs::permissions(program_, fs::perms::owner_all);
  }

  // A running play `id` whose renderer is a sleeper.
  pid_t add_play(std::uint64_t id) {
    proc::Command sleeper("sleep");
    sleeper.arg("600");
    auto child = process::OwnedChild::spawn(sleeper);
    EXPECT_TRUE(child);
    const pid_t pid = child->get().pid();
    state::PlaySession play{.sender = {quillory_core::connection::session::SessionBinding(nullptr, 0, {})}};
    play.render_child = std::move(*child);
    play.sdp_path = "/run/q/video-0011223344556677.sdp";
    play.render_program = program_.string();
    play.render_wid = 0x2a;
    std::lock_guard lock(state_.plays_mu);
    state_.plays.emplace(id, std::move(play));
    return pid;
  }

  std::optional<pid_t> renderer_of(std::uint64_t id) {
    std::lock_guard lock(state_.plays_mu);
    auto& child = state_.plays.at(id).render_child;
    return child.has_child() ? std::optional(child.get().pid()) : std::nullopt;
  }

  std::uint32_t rotation_of(std::uint64_t id) {
    std::lock_guard lock(state_.plays_mu);
    return state_.plays.at(id).rotation;
  }

  // The argument lists of every fake renderer started so far.
  std::vector<std::vector<std::string>> started() {
    std::vector<std::vector<std::string>> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (!e.path().filename().string().starts_with("args-")) continue;
      std::ifstream in(e.path());
      std::vector<std::string> args;
      for (std::string line; std::getline(in, line);) args.push_back(line);
      out.push_back(args);
    }
    return out;
  }

  void rotate(std::uint64_t id, std::uint32_t degrees) { apply_vidsink_rotation(state_, sink_, id, degrees); }

  quillory_testing::TempDir dir_;
  fs::path program_;
  state::AppState state_;
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
  std::shared_ptr<render_stats::StatusSink> sink_ = std::make_shared<FakeSink>(record_);
};

TEST_F(Rotation, AHostRotationRestartsTheRendererCounterRotated) {
  quillory_testing::ScopedEnv fixed(kRotateEnv, std::nullopt);
  const pid_t old = add_play(1);
  rotate(1, 90);
  EXPECT_TRUE(quillory_testing::gone_within(old, 10s)) << "the old renderer is killed";
  const auto now = renderer_of(1);
  ASSERT_TRUE(now);
  EXPECT_NE(*now, old);
  EXPECT_EQ(rotation_of(1), 270u);
  ASSERT_TRUE(quillory_testing::eventually([&] { return started().size() == 1 && started()[0].size() == 6; }));
  EXPECT_EQ(started()[0], (std::vector<std::string>{"/run/q/video-0011223344556677.sdp", "--wid", "0x2a", "--rotate",
                                                    "270", "--stats"}));
  // Its statistics reach the play; its other lines do not.
  ASSERT_TRUE(quillory_testing::eventually([&] {
    std::lock_guard lock(record_->mu);
    return !record_->calls.empty();
  }));
  std::lock_guard lock(record_->mu);
  EXPECT_EQ(record_->calls,
            (std::vector<std::string>{R"(play-vstats {"id":1,"fps":30.0,"drops":0,"mbps":2.0,"decodeMs":4.0})"}));
}

TEST_F(Rotation, RotationsThatChangeNothingStartNothing) {
  quillory_testing::ScopedEnv fixed(kRotateEnv, std::nullopt);
  const pid_t old = add_play(1);
  for (std::uint32_t degrees : {0u, 360u, 720u}) rotate(1, degrees);
  rotate(2, 90);  // no such play
  EXPECT_EQ(renderer_of(1), old);
  EXPECT_EQ(rotation_of(1), 0u);
  rotate(1, 90);
  const auto rotated = renderer_of(1);
  rotate(1, 450);  // 270 again: already applied
  EXPECT_EQ(renderer_of(1), rotated);
  ASSERT_TRUE(quillory_testing::eventually([&] { return !started().empty(); }));
  EXPECT_EQ(started().size(), 1u);
}

TEST_F(Rotation, ConcurrentRotationsLeaveOneRendererAndNoStrayProcess) {
  quillory_testing::ScopedEnv fixed(kRotateEnv, std::nullopt);
  add_play(1);
  std::vector<std::thread> threads;
  for (std::uint32_t degrees : {90u, 180u, 270u, 90u, 180u, 270u}) {
    threads.emplace_back([this, degrees] { rotate(1, degrees); });
  }
  for (auto& t : threads) t.join();
  const auto installed = renderer_of(1);
  ASSERT_TRUE(installed);
  // Every rotated renderer but the one in the record was killed.
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("args-")) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name.substr(5)));
    if (pid != *installed) EXPECT_TRUE(quillory_testing::gone_within(pid, 10s)) << pid;
  }
  EXPECT_TRUE(::kill(*installed, 0) == 0);
}

TEST_F(Rotation, AFixedLocalRotationWins) {
  struct Case {
    std::string value;
    bool applied;
  };
  const std::vector<Case> cases = {{"90", false}, {"360", true}, {"word", true}, {"-90", true}};
  std::uint64_t id = 10;
  for (const auto& c : cases) {
    quillory_testing::ScopedEnv fixed(kRotateEnv, c.value);
    const pid_t old = add_play(id);
    rotate(id, 90);
    EXPECT_EQ(renderer_of(id) != old, c.applied) << c.value;
    EXPECT_EQ(rotation_of(id), c.applied ? 270u : 0u) << c.value;
    ++id;
  }
}

TEST_F(Rotation, ARotationAfterThePlayStoppedStartsNothing) {
  quillory_testing::ScopedEnv fixed(kRotateEnv, std::nullopt);
  const pid_t old = add_play(1);
  {
    std::lock_guard lock(state_.plays_mu);
    state_.plays.at(1).alive->store(false);
  }
  rotate(1, 90);
  EXPECT_EQ(renderer_of(1), old);
  // A play without an SDP path or a program is left as it is too.
  add_play(2);
  {
    std::lock_guard lock(state_.plays_mu);
    state_.plays.at(2).render_program.reset();
  }
  rotate(2, 90);
  EXPECT_EQ(rotation_of(2), 0u);
  EXPECT_TRUE(started().empty());
}

}  // namespace
}  // namespace quillory::native_view::render
