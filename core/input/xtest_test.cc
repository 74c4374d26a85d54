// XTest injection on a private Xvfb, watched by a second X client that
// records the events the server delivers to its full-screen window.
#include "core/input/xtest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/input/recording_device.h"
#include "core/input/uinput.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/xvfb.h"

// Last: its macros (None, Bool, …) would break the headers above.
#include <X11/Xlib.h>

#include "testing/x11.h"

namespace quillory_core::input {
namespace {

using quillory_testing::ScopedEnv;

constexpr int kWidth = 1920, kHeight = 1080;

// One delivered event: its type and button or keycode, or the pointer's
// position for a motion.
struct XEv {
  int type = 0;
  unsigned detail = 0;
  int x = 0, y = 0;
  bool operator==(const XEv&) const = default;
};
std::ostream& operator<<(std::ostream& os, const XEv& e) {
  return os << "{" << e.type << "," << e.detail << "," << e.x << "," << e.y << "}";
}
XEv press(unsigned key) { return {KeyPress, key}; }
XEv release(unsigned key) { return {KeyRelease, key}; }
XEv down(unsigned button) { return {ButtonPress, button}; }
XEv up(unsigned button) { return {ButtonRelease, button}; }
XEv motion(int x, int y) { return {MotionNotify, 0, x, y}; }

// A window over the whole screen with the input focus, recording key,
// button and motion events.
class Recorder {
 public:
  explicit Recorder(const std::string& display) {
    d_ = XOpenDisplay(display.c_str());
    if (d_ == nullptr) return;
    w_ = quillory_testing::focused_cover(d_, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                                                 PointerMotionMask | StructureNotifyMask);
    XAutoRepeatOff(d_);  // a key held across a slow step must not repeat
    XSync(d_, False);
  }
  ~Recorder() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  bool ok() const { return d_ != nullptr; }

  // The next `n` events, once they have arrived (fewer if they never do).
  std::vector<XEv> next(std::size_t n) {
    quillory_testing::eventually([&] {
      drain();
      return got_.size() >= n;
    });
    const std::size_t k = std::min(n, got_.size());
    std::vector<XEv> out(got_.begin(), got_.begin() + static_cast<std::ptrdiff_t>(k));
    got_.erase(got_.begin(), got_.begin() + static_cast<std::ptrdiff_t>(k));
    return out;
  }

 private:
  void drain() {
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      switch (e.type) {
        case KeyPress:
        case KeyRelease:
          got_.push_back({e.type, e.xkey.keycode});
          break;
        case ButtonPress:
        case ButtonRelease:
          got_.push_back({e.type, e.xbutton.button});
          break;
        case MotionNotify:
          got_.push_back(motion(e.xmotion.x_root, e.xmotion.y_root));
          break;
        default:
          break;
      }
    }
  }
  Display* d_ = nullptr;
  Window w_ = 0;
  std::vector<XEv> got_;
};

class XtestOnXvfb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto x = quillory_testing::Xvfb::start(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24");
    if (x) {
      xvfb_ = new quillory_testing::Xvfb(std::move(*x));
    } else {
      start_error_ = new std::string(x.error());
    }
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
    delete start_error_;
    start_error_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(xvfb_, nullptr) << *start_error_;
    display_.emplace("DISPLAY", xvfb_->display());
    recorder_ = std::make_unique<Recorder>(xvfb_->display());
    ASSERT_TRUE(recorder_->ok());
  }
  // A desktop input that injects through XTest.
  std::unique_ptr<uinput::DesktopInput> xtest_input() {
    ScopedEnv off("QUILLORY_UINPUT", "0");
    auto input = uinput::DesktopInput::create();
    EXPECT_TRUE(input) << (input ? "" : input.error().message);
    if (!input) return nullptr;
    EXPECT_TRUE((*input)->uses_xtest());
    return std::move(*input);
  }

  static quillory_testing::Xvfb* xvfb_;
  static std::string* start_error_;
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv session_{"XDG_SESSION_TYPE", std::nullopt};
  std::optional<ScopedEnv> display_;
  std::unique_ptr<Recorder> recorder_;
};
quillory_testing::Xvfb* XtestOnXvfb::xvfb_ = nullptr;
std::string* XtestOnXvfb::start_error_ = nullptr;

TEST_F(XtestOnXvfb, KeysAreTheLinuxCodePlusEightAndButtonsMapToOneThreeTwo) {
  auto input = xtest_input();
  ASSERT_TRUE(input);
  input->key(30, true);
  input->key(30, false);
  input->key(0, true);  // ignored
  input->button(0, true);
  input->button(0, false);
  input->button(1, true);
  input->button(1, false);
  input->button(2, true);
  input->button(2, false);
  input->button(9, true);
  input->button(9, false);
  EXPECT_EQ(recorder_->next(10), (std::vector<XEv>{press(38), release(38), down(1), up(1), down(3), up(3),
                                                   down(2), up(2), down(1), up(1)}));
}

TEST_F(XtestOnXvfb, WheelClicksAreCappedAtTwentyPerAxis) {
  auto input = xtest_input();
  ASSERT_TRUE(input);
  input->scroll(0, -2500);
  input->key(2, true);  // a marker: no click may come after the twentieth
  std::vector<XEv> want;
  for (int i = 0; i < 20; ++i) {
    want.push_back(down(4));
    want.push_back(up(4));
  }
  want.push_back(press(10));
  EXPECT_EQ(recorder_->next(want.size()), want);

  input->scroll(150, 0);   // one notch right, half kept
  input->scroll(-250, 0);  // 0.5 - 2.5: two notches left
  input->scroll(0, 100);   // one notch down
  input->scroll(0, 40);    // nothing yet
  input->key(2, false);
  EXPECT_EQ(recorder_->next(9),
            (std::vector<XEv>{down(7), up(7), down(6), up(6), down(6), up(6), down(5), up(5), release(10)}));
}

TEST_F(XtestOnXvfb, TypedCharactersAndFlushedKeys) {
  auto input = xtest_input();
  ASSERT_TRUE(input);
  input->type_char(U'A');
  input->type_char(U'é');
  input->type_char(U'1');
  EXPECT_EQ(recorder_->next(6), (std::vector<XEv>{press(50), press(38), release(38), release(50), press(10),
                                                  release(10)}));
  input->key(42, true);
  input->type_char(U'A');
  input->button(1, true);
  input->flush_held();
  input->flush_held();
  input->key(3, true);  // marker: the second flush sent nothing
  EXPECT_EQ(recorder_->next(7),
            (std::vector<XEv>{press(50), press(38), release(38), down(3), up(3), release(50), press(11)}));
  input.reset();  // releases key 3
  EXPECT_EQ(recorder_->next(1), (std::vector<XEv>{release(11)}));
}

TEST_F(XtestOnXvfb, AbsoluteMovesLandOnRoundedPixelsOfTheRoot) {
  auto input = xtest_input();
  ASSERT_TRUE(input);
  input->pointer(1.0, 1.0);
  input->pointer(0.5, 0.5);
  input->pointer(-3.0, std::numeric_limits<double>::quiet_NaN());
  input->pointer_relative(5.5, 2.4);
  input->pointer_relative(0.4, -0.4);  // nothing
  input->pointer(2.0, 0.25);
  EXPECT_EQ(recorder_->next(5), (std::vector<XEv>{motion(1919, 1079), motion(960, 540), motion(0, 0),
                                                  motion(6, 2), motion(1919, 270)}));
}

TEST_F(XtestOnXvfb, RootSizeIsReadAtOpen) {
  quillory_base::rt::ManualClock clock;
  auto x = xtest::Xtest::open(clock);
  ASSERT_TRUE(x) << x.error();
  EXPECT_EQ((*x)->root_size(), (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
  clock.advance(std::chrono::seconds(3));
  (*x)->pointer(1.0, 0.0);
  EXPECT_EQ(recorder_->next(1), (std::vector<XEv>{motion(1919, 0)}));
  EXPECT_EQ((*x)->root_size(), (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
}

TEST_F(XtestOnXvfb, UinputRefusedFallsBackToXtest) {
  uinput::RecordingDevices devices;
  devices.refuse_open(std::make_error_code(std::errc::permission_denied));
  auto input = uinput::DesktopInput::create({.devices = &devices});
  ASSERT_TRUE(input) << input.error().message;
  EXPECT_TRUE((*input)->uses_xtest());
  (*input)->key(57, true);
  EXPECT_EQ(recorder_->next(1), (std::vector<XEv>{press(65)}));
}

TEST_F(XtestOnXvfb, OpenRefusesWaylandAndMissingDisplaysWithTheirTexts) {
  const std::string display = xvfb_->display();
  const struct {
    std::optional<std::string> wayland_display, session_type, display;
    xtest::Libraries libraries;
    std::optional<std::string> error;  // nothing: opens
  } cases[] = {
      {{}, "wayland", display, {}, "XTest does not work on a Wayland session"},
      {"wayland-0", {}, display, {}, "XTest does not work on a Wayland session"},
      {"wayland-0", "x11", {}, {}, "XTest does not work on a Wayland session"},
      {{}, "Wayland", display, {}, {}},
      {"", "x11", display, {}, {}},
      {{}, {}, {}, {}, "no X display (DISPLAY is not set)"},
      {{}, "Wayland", "", {}, "no X display (DISPLAY is not set)"},
      {{}, {}, ":65000", {}, "cannot open the X display"},
      {{}, {}, display, {.xtst = "libquillory-absent.so.6"}, "libquillory-absent.so.6 is not installed"},
      {{}, {}, display, {.x11 = "libquillory-absent.so.6"}, "libquillory-absent.so.6 is not installed"},
      {{}, {}, display, {.xtst = "libm.so.6"}, "no symbol XTestQueryExtension"},
      {{}, {}, display, {.x11 = "libm.so.6"}, "no symbol XOpenDisplay"},
  };
  for (const auto& c : cases) {
    ScopedEnv w("WAYLAND_DISPLAY", c.wayland_display);
    ScopedEnv s("XDG_SESSION_TYPE", c.session_type);
    ScopedEnv d("DISPLAY", c.display);
    auto x = xtest::Xtest::open(quillory_base::rt::system_clock(), c.libraries);
    const std::string what = c.wayland_display.value_or("-") + " " + c.session_type.value_or("-") + " " +
                             c.display.value_or("-") + " " + c.libraries.x11 + " " + c.libraries.xtst;
    if (c.error) {
      ASSERT_FALSE(x) << what;
      EXPECT_EQ(x.error(), *c.error) << what;
    } else {
      EXPECT_TRUE(x) << what << ": " << (x ? "" : x.error());
    }
  }
}

TEST(XtestWithoutTheExtension, OpenRefusesAServerWithoutXtest) {
  auto x = quillory_testing::Xvfb::start("640x480x24", {"-extension", "XTEST"});
  ASSERT_TRUE(x) << x.error();
  ScopedEnv w("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv s("XDG_SESSION_TYPE", std::nullopt);
  ScopedEnv d("DISPLAY", x->display());
  auto opened = xtest::Xtest::open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "the X server has no XTest extension");
}

TEST_F(XtestOnXvfb, BothBackEndsRefusedGiveTheCombinedText) {
  uinput::RecordingDevices devices;
  devices.refuse_open(std::make_error_code(std::errc::no_such_file_or_directory));
  ScopedEnv s("XDG_SESSION_TYPE", "wayland");
  auto input = uinput::DesktopInput::create({.devices = &devices});
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error().code, std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(input.error().message,
            "cannot open /dev/uinput (No such file or directory) and XTest is not available (XTest does not work "
            "on a Wayland session). Install the Quillory .deb or .rpm (it adds a udev rule), or add this user to "
            "the input group");
}

}  // namespace
}  // namespace quillory_core::input
