// The root size that XTest's absolute moves scale to: read at open, retried
// by every move while unknown, refreshed by the first move more than 2 s
// after the last reading. Xvfb cannot change its size, so the X libraries are
// a stand-in here (fake_x11.cc) whose root size the test sets.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>

#include "core/input/xtest.h"
#include "testing/env.h"

namespace quillory_core::input::xtest {
namespace {

using quillory_testing::ScopedEnv;
using namespace std::chrono_literals;

struct Motion {
  int x, y, screen, count;
  bool operator==(const Motion&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Motion& m) {
  return os << "(" << m.x << "," << m.y << ") screen " << m.screen << " #" << m.count;
}

class XtestRootSize : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = ::dlopen(QUILLORY_FAKE_X11, RTLD_NOW);
    ASSERT_NE(fake_, nullptr) << ::dlerror();
    set_geometry_ = reinterpret_cast<void (*)(unsigned, unsigned, int)>(::dlsym(fake_, "quillory_fake_x11_set_geometry"));
    geometry_calls_ = reinterpret_cast<int (*)()>(::dlsym(fake_, "quillory_fake_x11_geometry_calls"));
    last_motion_ = reinterpret_cast<int (*)(int*, int*, int*)>(::dlsym(fake_, "quillory_fake_x11_last_motion"));
    ASSERT_TRUE(set_geometry_ && geometry_calls_ && last_motion_);
  }
  void TearDown() override {
    if (fake_ != nullptr) ::dlclose(fake_);
  }
  std::unique_ptr<Xtest> open() {
    auto x = Xtest::open(clock_, {.x11 = QUILLORY_FAKE_X11, .xtst = QUILLORY_FAKE_X11});
    EXPECT_TRUE(x) << (x ? "" : x.error());
    return x ? std::move(*x) : nullptr;
  }
  Motion moved_to(Xtest& x, double px, double py) {
    x.pointer(px, py);
    Motion m{};
    m.count = last_motion_(&m.x, &m.y, &m.screen);
    return m;
  }

  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv session_{"XDG_SESSION_TYPE", std::nullopt};
  ScopedEnv display_{"DISPLAY", ":fake"};
  quillory_base::rt::ManualClock clock_;
  void* fake_ = nullptr;
  void (*set_geometry_)(unsigned, unsigned, int) = nullptr;
  int (*geometry_calls_)() = nullptr;
  int (*last_motion_)(int*, int*, int*) = nullptr;
};

TEST_F(XtestRootSize, AnUnknownSizeIsAskedForByEveryMoveWhichGoesToTheOrigin) {
  set_geometry_(0, 1080, 1);
  auto x = open();
  ASSERT_TRUE(x);
  const int calls = geometry_calls_();
  EXPECT_EQ(x->root_size(), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
  EXPECT_EQ(moved_to(*x, 0.5, 0.5), (Motion{0, 0, -1, 1}));
  EXPECT_EQ(moved_to(*x, 1.0, 1.0), (Motion{0, 0, -1, 2}));
  EXPECT_EQ(geometry_calls_(), calls + 2);
  set_geometry_(1920, 1080, 1);
  EXPECT_EQ(moved_to(*x, 1.0, 1.0), (Motion{1919, 1079, -1, 3}));
  EXPECT_EQ(moved_to(*x, 0.5, 0.5), (Motion{960, 540, -1, 4}));
  EXPECT_EQ(geometry_calls_(), calls + 3);  // known now: no query within 2 s
}

TEST_F(XtestRootSize, ANewSizeIsPickedUpByTheFirstMoveMoreThanTwoSecondsLater) {
  set_geometry_(1920, 1080, 1);
  auto x = open();
  ASSERT_TRUE(x);
  EXPECT_EQ(x->root_size(), (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
  set_geometry_(800, 600, 1);
  clock_.advance(2s);  // exactly 2 s: not yet
  EXPECT_EQ(moved_to(*x, 1.0, 1.0), (Motion{1919, 1079, -1, 1}));
  clock_.advance(1ms);
  EXPECT_EQ(moved_to(*x, 1.0, 1.0), (Motion{799, 599, -1, 2}));

  // A failed or empty reading keeps the size and still restarts the interval.
  set_geometry_(640, 480, 0);
  clock_.advance(2001ms);
  EXPECT_EQ(moved_to(*x, 1.0, 1.0), (Motion{799, 599, -1, 3}));
  set_geometry_(0, 480, 1);
  clock_.advance(2001ms);
  EXPECT_EQ(moved_to(*x, 1.0, 1.0), (Motion{799, 599, -1, 4}));
  set_geometry_(640, 480, 1);
  clock_.advance(1s);
  EXPECT_EQ(moved_to(*x, 1.0, 1.0), (Motion{799, 599, -1, 5}));
  clock_.advance(1001ms);
  EXPECT_EQ(moved_to(*x, 1.0, 1.0), (Motion{639, 479, -1, 6}));
}

}  // namespace
}  // namespace quillory_core::input::xtest
