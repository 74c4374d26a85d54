#include "app/host/hosting/damage_grab.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "testing/xvfb.h"

#include <X11/Xlib.h>  // last: its macros
#include <X11/extensions/XTest.h>
#include "testing/x11.h"

namespace quillory::host::changed_rows {
void PrintTo(const Rows& r, std::ostream* os) { *os << "[" << r.top << ", " << r.bottom << ")"; }
}  // namespace quillory::host::changed_rows

namespace quillory::host::damage_grab {
namespace {

using namespace std::chrono_literals;

TEST(DamageGrabInput, SplitsTheDisplayFromTheOffset) {
  struct Case {
    const char* text;
    std::optional<Input> want;
  };
  const Case cases[] = {
      {":0", Input{":0", 0, 0}},
      {":0.0+1920,0", Input{":0.0", 1920, 0}},
      {"host:12+0,1080", Input{"host:12", 0, 1080}},
      {":0+1920", std::nullopt},
      {":0+a,b", std::nullopt},
      {":0+-5,3", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_input(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->display, c.want->display) << c.text;
    EXPECT_EQ(got->x, c.want->x) << c.text;
    EXPECT_EQ(got->y, c.want->y) << c.text;
  }
}

TEST(DamageGrabPointer, BlendsPremultipliedPixelsAndClipsAtTheEdges) {
  // A 3 × 1 picture of grey (0x80); a 2 × 1 pointer: opaque white, half-transparent black.
  std::vector<std::uint8_t> pic(3 * 4, 0x80);
  const std::uint32_t cursor[] = {0xffffffff, 0x80000000};
  draw_pointer(pic.data(), 12, 3, 1, cursor, 2, 1, 2, 0);  // the second pixel falls off the right edge
  EXPECT_EQ(pic[8], 0xff);
  EXPECT_EQ(pic[4], 0x80) << "left of the pointer untouched";
  draw_pointer(pic.data(), 12, 3, 1, cursor, 2, 1, -1, 0);  // the first falls off the left edge
  EXPECT_EQ(pic[0], 0x40) << "half of the grey shows through";
  EXPECT_EQ(pic[4], 0x80);
}

class DamageGrabOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = quillory_testing::Xvfb::start("640x480x24");
    ASSERT_TRUE(x) << x.error();
    xvfb_ = std::make_unique<quillory_testing::Xvfb>(std::move(*x));
    painter_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(painter_, nullptr);
  }
  void TearDown() override {
    if (painter_) XCloseDisplay(painter_);
  }
  // Fills a rectangle of the root window with `rgb`; returns once it is drawn.
  void paint(int x, int y, int w, int h, unsigned long rgb) {
    GC gc = XCreateGC(painter_, DefaultRootWindow(painter_), 0, nullptr);
    XSetForeground(painter_, gc, rgb);
    XFillRectangle(painter_, DefaultRootWindow(painter_), gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(painter_, gc);
    XSync(painter_, False);
  }
  static std::uint32_t pixel(const Picture& p, int x, int y) {
    const std::uint8_t* px = p.data + y * p.stride + x * 4;
    return (std::uint32_t{px[2]} << 16) | (std::uint32_t{px[1]} << 8) | px[0];
  }
  // Waits up to `limit` for a change.
  static bool changes(DamageGrab& g, std::chrono::milliseconds limit) {
    return g.wait(DamageGrab::Clock::now() + limit);
  }

  std::unique_ptr<quillory_testing::Xvfb> xvfb_;
  Display* painter_ = nullptr;
};

TEST_F(DamageGrabOnXvfb, AChangeInsideTheAreaIsSeenAndGrabbedAndAStillScreenIsNot) {
  auto g = DamageGrab::open(xvfb_->display() + "+320,0", std::pair{320u, 240u});
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ((*g)->width(), 320u);
  EXPECT_EQ((*g)->height(), 240u);
  EXPECT_TRUE((*g)->shared_memory());
  ASSERT_TRUE(changes(**g, 0ms)) << "the first wait reports the screen as it is";
  ASSERT_TRUE((*g)->grab());
  EXPECT_FALSE(changes(**g, 300ms)) << "a still screen";
  paint(0, 0, 200, 200, 0x00ff00);  // left of the area
  EXPECT_FALSE(changes(**g, 300ms)) << "drawn outside the area";
  paint(400, 100, 50, 50, 0x0000ff);  // inside: (80, 100) of the area
  ASSERT_TRUE(changes(**g, 5s));
  auto pic = (*g)->grab();
  ASSERT_TRUE(pic) << pic.error();
  EXPECT_EQ(pixel(*pic, 100, 120), 0x0000ffu);
  EXPECT_FALSE((*g)->changed());
}

TEST_F(DamageGrabOnXvfb, ThePointerMovingOverTheAreaIsAChange) {
  auto g = DamageGrab::open(xvfb_->display(), std::nullopt);
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ((*g)->width(), 640u);
  ASSERT_TRUE(changes(**g, 0ms));
  ASSERT_TRUE((*g)->grab());
  EXPECT_FALSE(changes(**g, 200ms));
  XWarpPointer(painter_, None, DefaultRootWindow(painter_), 0, 0, 0, 0, 10, 10);
  XSync(painter_, False);
  EXPECT_TRUE(changes(**g, 5s));
}

// The server reports the motion of a pointer that a device moves (here
// through XTest, as the host's own input does), so the grab sees the move
// without waiting for its next look at the pointer, which only a program's
// warp (ThePointerMovingOverTheAreaIsAChange) waits for.
TEST_F(DamageGrabOnXvfb, APointerThatADeviceMovesIsSeenBeforeTheNextLook) {
  auto g = DamageGrab::open(xvfb_->display(), std::nullopt);
  ASSERT_TRUE(g) << g.error();
  ASSERT_TRUE((*g)->follows_motion());
  ASSERT_TRUE(changes(**g, 0ms));
  ASSERT_TRUE((*g)->grab());  // the pointer's place is known as of now
  const auto asked = DamageGrab::Clock::now();
  ASSERT_TRUE(XTestFakeMotionEvent(painter_, -1, 50, 60, CurrentTime));
  XSync(painter_, False);
  EXPECT_TRUE((*g)->wait(asked + DamageGrab::kPointerLook - 20ms)) << "the move waited for the next look";
  ASSERT_TRUE((*g)->grab());
  // Still again: neither a report nor a look finds a move.
  EXPECT_FALSE(changes(**g, DamageGrab::kPointerLook * 2));
}

// A grab copies the rows that changed alone, and the picture it keeps stays
// the screen: after every step it equals, byte for byte, the first grab of
// another DamageGrab (which copies every row), pointer included, whether the
// pointer moved, stood still or was drawn over; through shared memory and
// through the connection alike.
TEST(DamageGrabRows, AGrabCopiesTheRowsThatChangedAndItsPictureStaysTheScreen) {
  struct Server {
    const char* name;
    std::vector<std::string> extra;
    bool shm;
  };
  const Server servers[] = {{"shared memory", {}, true}, {"through the connection", {"-extension", "MIT-SHM"}, false}};
  struct Step {
    const char* name;
    int x, y, w, h;                         // painted, unless w is 0
    std::optional<std::pair<int, int>> to;  // where the pointer goes
    std::optional<Rows> copied;             // the rows the grab copies, when only the paint's
  };
  const Step steps[] = {
      {"a strip", 40, 200, 560, 40, std::nullopt, Rows{200, 240}},
      {"one row", 0, 301, 640, 1, std::nullopt, Rows{301, 302}},
      {"a block at the bottom", 300, 470, 30, 10, std::nullopt, Rows{470, 480}},
      {"the pointer moves", 0, 0, 0, 0, std::pair{100, 400}, std::nullopt},
      {"drawn under the pointer", 90, 395, 40, 12, std::nullopt, std::nullopt},
      {"beside the pointer's rows", 0, 100, 64, 8, std::nullopt, Rows{100, 108}},
      {"the pointer moves onto a change", 200, 150, 64, 64, std::pair{210, 160}, std::nullopt},
  };
  for (const Server& server : servers) {
    SCOPED_TRACE(server.name);
    auto x = quillory_testing::Xvfb::start("640x480x24", server.extra);
    ASSERT_TRUE(x) << x.error();
    Display* painter = XOpenDisplay(x->display().c_str());
    ASSERT_NE(painter, nullptr);
    GC gc = XCreateGC(painter, DefaultRootWindow(painter), 0, nullptr);
    auto paint = [&](int px, int py, int w, int h, unsigned long rgb) {
      XSetForeground(painter, gc, rgb);
      XFillRectangle(painter, DefaultRootWindow(painter), gc, px, py, static_cast<unsigned>(w), static_cast<unsigned>(h));
    };
    auto g = DamageGrab::open(x->display(), std::nullopt);
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ((*g)->shared_memory(), server.shm);
    for (int y = 0; y < 480; y += 16) {
      for (int px = 0; px < 640; px += 16) paint(px, y, 16, 16, static_cast<unsigned long>(px * 7919 + y * 131) & 0xffffff);
    }
    XWarpPointer(painter, None, DefaultRootWindow(painter), 0, 0, 0, 0, 600, 40);
    XSync(painter, False);
    ASSERT_TRUE((*g)->wait(DamageGrab::Clock::now()));
    auto first = (*g)->grab();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(std::vector<Rows>(first->changed.begin(), first->changed.end()), (std::vector<Rows>{{0, 480}}));
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name);
      if (s.w > 0) paint(s.x, s.y, s.w, s.h, 0x00ff80 ^ static_cast<unsigned long>(s.y));
      if (s.to) XWarpPointer(painter, None, DefaultRootWindow(painter), 0, 0, 0, 0, s.to->first, s.to->second);
      XSync(painter, False);
      ASSERT_TRUE((*g)->wait(DamageGrab::Clock::now() + 5s));
      auto pic = (*g)->grab();
      ASSERT_TRUE(pic) << pic.error();
      const std::vector<Rows> copied(pic->changed.begin(), pic->changed.end());
      if (s.copied) {
        EXPECT_EQ(copied, std::vector<Rows>{*s.copied});
      }
      EXPECT_FALSE(copied.empty());
      auto fresh = DamageGrab::open(x->display(), std::nullopt);
      ASSERT_TRUE(fresh) << fresh.error();
      auto want = (*fresh)->grab();
      ASSERT_TRUE(want) << want.error();
      for (std::uint32_t y = 0; y < want->height; ++y) {
        ASSERT_EQ(std::memcmp(pic->data + y * pic->stride, want->data + y * want->stride, want->width * 4), 0)
            << "row " << y << " differs from the screen";
      }
    }
    XFreeGC(painter, gc);
    XCloseDisplay(painter);
  }
}

TEST_F(DamageGrabOnXvfb, RefusesWhatItCannotGrab) {
  struct Case {
    std::string input;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    std::string error;
  };
  const Case cases[] = {
      {":987", std::nullopt, "display `:987` cannot be opened"},
      {xvfb_->display() + "+600,0", std::pair{320u, 240u}, "the area lies outside the screen"},
      {xvfb_->display() + "+x", std::nullopt, "the offset of `" + xvfb_->display() + "+x` is not x,y"},
  };
  for (const auto& c : cases) {
    auto g = DamageGrab::open(c.input, c.size);
    ASSERT_FALSE(g) << c.input;
    EXPECT_EQ(g.error(), c.error);
  }
}

}  // namespace
}  // namespace quillory::host::damage_grab
