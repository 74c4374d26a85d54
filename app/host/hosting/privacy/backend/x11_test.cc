// The X11 privacy back-end on a private X server: black ramps saved to the
// guard first, the local devices grabbed while XTEST input still works,
// black kept and new devices taken at every pass, the exit chord pressed on
// the server's own keyboard, what a crash of the app or of its guard leaves,
// and a table of CRTCs through a stand-in RandR.
#include "app/host/hosting/privacy/backend/x11.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/host/hosting/privacy/backend/runs_test_support.h"
#include "app/host/hosting/privacy/privacy.h"
#include "base/proc/proc.h"
#include "base/rt/thread.h"
#include "base/short_names.h"
#include "testing/child.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/log_capture.h"
#include "testing/procfs.h"
#include "testing/require.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

// Last: its macros would leak into the headers above.
#include "testing/x11_desktop.h"

namespace {

namespace backend = quillory::host::privacy::backend;
namespace guard = quillory::host::privacy::backend::guard;
namespace privacy = quillory::host::privacy;
using namespace quillory_base::short_names;
namespace x11 = quillory::host::privacy::backend::x11;
using namespace std::chrono_literals;
using quillory_testing::eventually;
using quillory_testing::GammaRamp;
using backend::test::written_marker;

constexpr char kTarget[] = "quillory_app::host::privacy::backend::x11";
constexpr char kKeyboard[] = "Xvfb keyboard";
constexpr char kMouse[] = "Xvfb mouse";
constexpr int kAlreadyGrabbed = 1;
// Evdev keycodes as X numbers them.
constexpr unsigned kLeftControl = 37, kRightAlt = 108, kLeftSuper = 133, kP = 33, kA = 38;
// The chord and the stop come back within a pass; a process killed is seen within a second.
constexpr auto kLimit = 10s;

std::vector<pid_t> running_children_of(pid_t parent, const fs::path& exe) {
  std::vector<pid_t> out;
  for (pid_t c : quillory_testing::children(parent)) {
    std::error_code ec;
    if (fs::read_symlink(fs::path("/proc") / std::to_string(c) / "exe", ec) == fs::canonical(exe) &&
        quillory_testing::process_alive(c))
      out.push_back(c);
  }
  return out;
}

class X11Privacy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);  // as the app's main does, first
    XInitThreads();
    auto x = quillory_testing::Xvfb::start();
    if (x) xvfb_ = new quillory_testing::Xvfb(std::move(*x));
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    QUILLORY_REQUIRE(xvfb_ != nullptr, "no Xvfb");
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::unsetenv("XDG_SESSION_TYPE");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    desk_ = std::make_unique<quillory_testing::XDesktop>(xvfb_->display());
    crtc_ = desk_->crtc();
    desk_->set_gamma(crtc_, GammaRamp::linear(256));
    keyboard_ = desk_->device(kKeyboard);
    mouse_ = desk_->device(kMouse);
    logs_->take();
  }
  void TearDown() override { runs_.end(); }

  bool black() const { return desk_->gamma(crtc_).black(); }
  // Two passes of the run have gone by since this call: what the server
  // delivered to it before has been handled (each pass puts black back on a
  // ramp set after the previous one).
  void two_passes() {
    for (int i = 0; i < 2; ++i) {
      desk_->set_gamma(crtc_, GammaRamp::linear(256));
      ASSERT_TRUE(eventually([&] { return black(); }, kLimit));
    }
  }
  void keys(std::initializer_list<std::pair<unsigned, bool>> events) {
    for (auto [code, down] : events) desk_->device_key(keyboard_, code, down);
  }
  guard::Saved linear_record() const {
    const auto l = GammaRamp::linear(256);
    return {.kind = guard::Kind::X11, .display = xvfb_->display(), .ramps = {{crtc_, l.red, l.green, l.blue}}};
  }

  static quillory_testing::Xvfb* xvfb_;
  quillory_testing::TempDir dir_;
  std::unique_ptr<quillory_testing::XDesktop> desk_;
  RRCrtc crtc_ = 0;
  int keyboard_ = -1, mouse_ = -1;
  std::shared_ptr<quillory_testing::LogCapture> logs_ = quillory_testing::capture_logs(kTarget);
  x11::Table x11_;  // the runs' functions: goes after their threads
  backend::test::Runs runs_{kLimit};  // last: its threads are joined first
};
quillory_testing::Xvfb* X11Privacy::xvfb_ = nullptr;

TEST_F(X11Privacy, BlackAndGrabbedWhileXtestInputWorksThenBackWhole) {
  ASSERT_EQ(x11::start(runs_.run(), x11_.get()), (std::expected<void, std::string>{}));
  EXPECT_TRUE(black());
  EXPECT_EQ(written_marker(), linear_record());
  const auto guards = running_children_of(::getpid(), QUILLORY_APP_EXE);
  ASSERT_EQ(guards.size(), 1u);
  EXPECT_EQ(desk_->probe_grab(keyboard_), kAlreadyGrabbed);
  EXPECT_EQ(desk_->probe_grab(mouse_), kAlreadyGrabbed);
  EXPECT_EQ(logs_->take(), (std::vector<std::string>{"privacy mode grabs a device (device: Xvfb mouse)",
                                                     "privacy mode grabs a device (device: Xvfb keyboard)"}));

  // Remote input comes through the XTEST devices, which stay free.
  Display* d = desk_->display();
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0);
  XSelectInput(d, w, KeyPressMask);
  XMapWindow(d, w);
  XSync(d, False);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XTestFakeKeyEvent(d, kA, True, CurrentTime);
  XTestFakeKeyEvent(d, kA, False, CurrentTime);
  XSync(d, False);
  XEvent e;
  EXPECT_TRUE(eventually([&] { return XCheckWindowEvent(d, w, KeyPressMask, &e) == True; }, kLimit));
  XDestroyWindow(d, w);

  runs_.stop();
  EXPECT_EQ(desk_->gamma(crtc_), GammaRamp::linear(256));
  EXPECT_FALSE(fs::exists(guard::marker_path()));
  EXPECT_TRUE(eventually([&] { return !fs::exists(fs::path("/proc") / std::to_string(guards[0])); })) << "not reaped";
  EXPECT_EQ(desk_->probe_grab(keyboard_), GrabSuccess);
  EXPECT_EQ(logs_->take(), std::vector<std::string>{"privacy mode: the gamma and the local input are back"});
}

TEST_F(X11Privacy, BlackComesBackAndADeviceTurnedOnAgainIsGrabbedAgain) {
  ASSERT_TRUE(x11::start(runs_.run(), x11_.get()));
  desk_->set_gamma(crtc_, GammaRamp::linear(256));  // another client
  EXPECT_TRUE(eventually([&] { return black(); }, kLimit));
  logs_->take();
  desk_->set_enabled(keyboard_, false);
  two_passes();
  desk_->set_enabled(keyboard_, true);
  EXPECT_TRUE(eventually([&] { return !logs_->lines().empty(); }, kLimit));
  EXPECT_EQ(logs_->take(), std::vector<std::string>{"privacy mode grabs a device (device: Xvfb keyboard)"});
  EXPECT_EQ(desk_->probe_grab(keyboard_), kAlreadyGrabbed);
}

TEST_F(X11Privacy, OnlyTheWholeChordCountsAndOnlyOncePerRun) {
  ASSERT_TRUE(x11::start(runs_.run(), x11_.get()));
  keys({{kLeftControl, true}, {kRightAlt, true}, {kP, true}, {kP, false}});
  two_passes();
  EXPECT_EQ(runs_.exits, 0) << "the chord without Super";
  keys({{kLeftSuper, true}, {kP, true}, {kP, false}, {kP, true}, {kP, false}});
  EXPECT_TRUE(eventually([&] { return runs_.exits == 1; }, kLimit));
  two_passes();
  EXPECT_EQ(runs_.exits, 1);
  keys({{kLeftSuper, false}, {kRightAlt, false}, {kLeftControl, false}});
}

// Through privacy control with its real back-ends: the chord ends the
// session's request and the run puts everything back.
TEST_F(X11Privacy, TheChordOnTheServersKeyboardEndsThePrivacyScreen) {
  auto control_logs = quillory_testing::capture_logs("quillory_app::host::privacy");
  control_logs->take();
  privacy::Control control({.guard_program = QUILLORY_APP_EXE});
  control.set(1, true);
  ASSERT_TRUE(control.state().running);
  EXPECT_TRUE(black());
  const auto guards = running_children_of(::getpid(), QUILLORY_APP_EXE);
  ASSERT_EQ(guards.size(), 1u);
  keys({{kLeftControl, true}, {kRightAlt, true}, {kLeftSuper, true}, {kP, true}, {kP, false}});
  ASSERT_TRUE(eventually([&] { return !control.state().running; }, kLimit));
  EXPECT_EQ(control.state().turned_off, (std::set<std::uint64_t>{1}));
  EXPECT_TRUE(eventually([&] { return desk_->gamma(crtc_) == GammaRamp::linear(256); }, kLimit));
  EXPECT_TRUE(eventually([&] { return !fs::exists(guard::marker_path()); }, kLimit));
  EXPECT_TRUE(eventually([&] { return !fs::exists(fs::path("/proc") / std::to_string(guards[0])); }, kLimit));
  keys({{kLeftSuper, false}, {kRightAlt, false}, {kLeftControl, false}});
  EXPECT_EQ(control_logs->take(),
            (std::vector<std::string>{"privacy mode on: black screens, no local input",
                                      "privacy mode: turned off with the keys on this computer (sessions: 1)",
                                      "privacy mode off"}));
}

TEST_F(X11Privacy, ARunAfterAnotherSavesTheRestoredRamps) {
  ASSERT_TRUE(x11::start(runs_.run(), x11_.get()));
  runs_.flag_stop();
  ASSERT_TRUE(x11::start(runs_.run(), x11_.get()));  // waits for the first run to restore
  EXPECT_EQ(written_marker(), linear_record());
  EXPECT_TRUE(black());
}

// A helper process that holds a run, with this test's display and marker.
class X11Crash : public X11Privacy {
 protected:
  void start_helper() {
    proc::Command cmd(QUILLORY_X11_HELPER);
    cmd.stdin_from(proc::Stdio::Pipe).stdout_to(proc::Stdio::Pipe).stderr_to(proc::Stdio::Null);
    auto child = proc::spawn(cmd);
    ASSERT_TRUE(child) << child.error();
    helper_ = std::move(*child);
    proc::LineReader out(helper_.take_stdout());
    auto line = out.next_line();
    ASSERT_TRUE(line && *line);
    ASSERT_EQ(**line, "black");
  }
  void kill_and_wait(pid_t pid) {
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !quillory_testing::process_alive(pid); }, kLimit));
  }
  ~X11Crash() override {
    if (helper_.running()) (void)helper_.kill();
    (void)helper_.wait();
  }
  proc::Child helper_;
};

TEST_F(X11Crash, TheGuardRestoresWhenTheAppIsKilledMidBlackout) {
  start_helper();
  EXPECT_TRUE(black());
  kill_and_wait(helper_.pid());
  EXPECT_TRUE(eventually([&] { return desk_->gamma(crtc_) == GammaRamp::linear(256); }, kLimit));
  EXPECT_TRUE(eventually([&] { return !fs::exists(guard::marker_path()); }, kLimit));
}

TEST_F(X11Crash, WithTheGuardKilledFirstTheNextGoOnlineRestores) {
  start_helper();
  const auto guards = running_children_of(helper_.pid(), QUILLORY_X11_HELPER);
  ASSERT_EQ(guards.size(), 1u);
  kill_and_wait(guards[0]);
  kill_and_wait(helper_.pid());
  EXPECT_TRUE(black());
  EXPECT_EQ(written_marker(), linear_record());
  guard::restore_marker();
  EXPECT_EQ(desk_->gamma(crtc_), GammaRamp::linear(256));
  EXPECT_FALSE(fs::exists(guard::marker_path()));
}

TEST_F(X11Privacy, RestoreSkipsARampOfAnotherSizeAndWarnsOfAMissingDisplay) {
  desk_->set_gamma(crtc_, GammaRamp::zeros(256));
  const auto l = GammaRamp::linear(128);
  x11::restore_saved({.kind = guard::Kind::X11, .display = "", .ramps = {{crtc_, l.red, l.green, l.blue}}});
  EXPECT_TRUE(black());
  auto on_default = linear_record();
  on_default.display = "";  // DISPLAY's
  x11::restore_saved(on_default);
  EXPECT_EQ(desk_->gamma(crtc_), GammaRamp::linear(256));
  x11::restore_saved({.kind = guard::Kind::X11, .display = ":999", .ramps = {}});
  EXPECT_EQ(logs_->take(),
            std::vector<std::string>{"privacy mode: cannot open the X display to restore the gamma (display: :999)"});
}

TEST_F(X11Privacy, AMissingLibraryMakesItUnavailableWithOneLine) {
  struct Case {
    x11::Libraries libraries;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {{.randr = "libXrandr.so.2", .xi = "libXi-missing.so.6"}, "libXi-missing.so.6: cannot open shared object file"},
      {{.randr = "libX11.so.6", .xi = "libXi.so.6"}, "XRRGetScreenResourcesCurrent: "},
  };
  for (const auto& c : cases) {
    x11::Table table(c.libraries);
    EXPECT_EQ(table.get(), nullptr);
    EXPECT_EQ(table.get(), nullptr);
    const auto lines = logs_->take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("privacy mode: no XRandR or XInput2 library (error: " + c.error_start)) << lines[0];
    EXPECT_FALSE(x11::available(table.get()));
    EXPECT_EQ(x11::start(runs_.run(), table.get()), std::unexpected(std::string("no XRandR or XInput2 library")));
    x11::restore_saved(linear_record(), table.get());  // nothing, not a word
  }
  EXPECT_TRUE(logs_->take().empty());
  EXPECT_TRUE(x11::available(x11_.get()));
}

TEST_F(X11Privacy, TheServerGoneMidRunLeavesTheAppAlive) {
  auto own = quillory_testing::Xvfb::start();
  ASSERT_TRUE(own) << own.error();
  ::setenv("DISPLAY", own->display().c_str(), 1);
  {
    quillory_testing::XDesktop theirs(own->display());
    theirs.set_gamma(theirs.crtc(), GammaRamp::linear(256));
  }
  ASSERT_TRUE(x11::start(runs_.run(), x11_.get()));
  logs_->take();
  std::optional<quillory_testing::Xvfb> server(std::move(*own));
  server.reset();  // the server ends under the run
  EXPECT_TRUE(eventually([&] { return !logs_->lines().empty(); }, kLimit));
  runs_.stop();
  EXPECT_EQ(logs_->take(), std::vector<std::string>{"privacy mode: the X display went away"});
  EXPECT_FALSE(x11::available(x11_.get()));
}

// ---- A stand-in RandR: several CRTCs ---------------------------------------------

// The CRTCs the stand-in shows, and what it was asked.
struct FakeRandr {
  std::mutex mu;
  std::vector<XID> order;
  std::map<XID, GammaRamp> ramps;  // its gamma size is the ramp's length unless `sizes` says otherwise
  std::map<XID, int> sizes;
  int resources = 0;
  int writes = 0;
  const x11::Api* real = nullptr;
};
FakeRandr fake;

x11::XRRScreenResources* fake_resources(x11::XDisplay*, x11::XId) {
  std::lock_guard lock(fake.mu);
  ++fake.resources;
  auto* r = new x11::XRRScreenResources{};
  r->ncrtc = static_cast<int>(fake.order.size());
  r->crtcs = new x11::XId[fake.order.size() + 1];
  std::copy(fake.order.begin(), fake.order.end(), r->crtcs);
  return r;
}
void fake_free_resources(x11::XRRScreenResources* r) {
  delete[] r->crtcs;
  delete r;
}
int fake_size(x11::XDisplay*, x11::XId crtc) {
  std::lock_guard lock(fake.mu);
  if (auto it = fake.sizes.find(crtc); it != fake.sizes.end()) return it->second;
  auto it = fake.ramps.find(crtc);
  return it == fake.ramps.end() ? 0 : static_cast<int>(it->second.red.size());
}
x11::XRRCrtcGamma* fake_get(x11::XDisplay*, x11::XId crtc) {
  std::lock_guard lock(fake.mu);
  auto it = fake.ramps.find(crtc);
  if (it == fake.ramps.end() || it->second.red.empty()) return nullptr;
  const auto& r = it->second;
  x11::XRRCrtcGamma* g = fake.real->XRRAllocGamma(static_cast<int>(r.red.size()));
  std::copy(r.red.begin(), r.red.end(), g->red);
  std::copy(r.green.begin(), r.green.end(), g->green);
  std::copy(r.blue.begin(), r.blue.end(), g->blue);
  return g;
}
void fake_set(x11::XDisplay*, x11::XId crtc, x11::XRRCrtcGamma* g) {
  std::lock_guard lock(fake.mu);
  ++fake.writes;
  const auto n = static_cast<std::size_t>(g->size);
  fake.ramps[crtc] = {{g->red, g->red + n}, {g->green, g->green + n}, {g->blue, g->blue + n}};
}

class X11FakeRandr : public X11Privacy {
 protected:
  void SetUp() override {
    X11Privacy::SetUp();
    if (IsSkipped()) return;
    table_ = *x11_.get();
    fake.real = x11_.get();
    table_.XRRGetScreenResourcesCurrent = fake_resources;
    table_.XRRFreeScreenResources = fake_free_resources;
    table_.XRRGetCrtcGammaSize = fake_size;
    table_.XRRGetCrtcGamma = fake_get;
    table_.XRRSetCrtcGamma = fake_set;
    std::lock_guard lock(fake.mu);
    fake.order.clear();
    fake.ramps.clear();
    fake.sizes.clear();
    fake.resources = fake.writes = 0;
  }
  template <class F>
  auto with_fake(F f) {
    std::lock_guard lock(fake.mu);
    return f(fake);
  }
  static guard::Ramp ramp(XID crtc, const GammaRamp& g) { return {crtc, g.red, g.green, g.blue}; }
  x11::Api table_{};
};

TEST_F(X11FakeRandr, EveryCrtcIsSavedFirstAndBlackIsWrittenOnlyWhereNeeded) {
  const auto linear256 = GammaRamp::linear(256), linear128 = GammaRamp::linear(128);
  with_fake([&](FakeRandr& f) {
    f.order = {10, 11, 12};
    f.ramps[10] = linear256;
    f.ramps[11] = GammaRamp::zeros(256);  // left black by a crash
    f.ramps[12] = {};                      // gamma size 0
    return 0;
  });
  ASSERT_TRUE(x11::start(runs_.run(), &table_));
  ASSERT_TRUE(written_marker());
  EXPECT_EQ(written_marker()->ramps, (std::vector<guard::Ramp>{ramp(10, linear256), ramp(11, linear256)}));
  const int resources = with_fake([](FakeRandr& f) {
    EXPECT_TRUE(f.ramps[10].black());
    EXPECT_EQ(f.writes, 1);  // the black one is not written
    return f.resources;
  });
  // Passes go by without a write while all stays black.
  EXPECT_TRUE(eventually([&] { return with_fake([](FakeRandr& f) { return f.resources; }) >= resources + 3; }, kLimit));
  EXPECT_EQ(with_fake([](FakeRandr& f) { return f.writes; }), 1);

  // A monitor plugged in: saved, told to the guard and blackened.
  with_fake([&](FakeRandr& f) {
    f.order.push_back(13);
    f.ramps[13] = linear128;
    return 0;
  });
  EXPECT_TRUE(eventually([&] { return with_fake([](FakeRandr& f) { return f.ramps[13].black(); }); }, kLimit));
  ASSERT_TRUE(written_marker());
  EXPECT_EQ(written_marker()->ramps,
            (std::vector<guard::Ramp>{ramp(10, linear256), ramp(11, linear256), ramp(13, linear128)}));

  // Its gamma size changes before the end: skipped; the others come back.
  with_fake([](FakeRandr& f) { return f.sizes[13] = 64; });
  runs_.stop();
  with_fake([&](FakeRandr& f) {
    EXPECT_EQ(f.ramps[10], linear256);
    EXPECT_EQ(f.ramps[11], linear256);
    EXPECT_TRUE(f.ramps[13].black());
    return 0;
  });
  EXPECT_FALSE(fs::exists(guard::marker_path()));
}

TEST_F(X11FakeRandr, NoCrtcWithAGammaFailsTheStartWithTheGuardFinished) {
  with_fake([](FakeRandr& f) {
    f.order = {10, 11};
    return 0;
  });
  EXPECT_FALSE(x11::available(&table_));
  EXPECT_EQ(x11::start(runs_.run(), &table_), std::unexpected(std::string("no CRTC with a gamma")));
  EXPECT_FALSE(guard::LIVE);
  EXPECT_FALSE(fs::exists(guard::marker_path()));
  EXPECT_TRUE(eventually([&] { return running_children_of(::getpid(), QUILLORY_APP_EXE).empty(); }, kLimit));
}

}  // namespace
