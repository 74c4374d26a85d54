// Two whole apps, the host on an X server of its own, the viewer playing the session with mpv
// (QUILLORY_USE_MPV) in a session screen wider than the host's picture: mpv letterboxes the
// picture into its window, and clicks near the picture's edges, made with real X input, arrive on
// the host's X server at the place clicked.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "testing/env.h"
#include "testing/eventually.h"
// Xlib's macros (None, Bool, Status) last, after every header that might use those words.
#include "app/shell/lifecycle/native_play_test_support.h"

namespace {

using namespace std::chrono_literals;
using quillory_testing::eventually;
using quillory_testing::player_wid;
using quillory_testing::wait_for;

constexpr char kHostColour[] = "0x3070c0";

class MpvSession : public quillory_testing::NativePlay {
 protected:
  // The host online on a screen covered by one window of kHostColour that records presses; the
  // viewer playing it with mpv. (mpv gives no frame rate or bit rate for this stream, so the
  // page keeps its "no video yet" card in the middle; the picture's edges are clear of it.)
  void connect() {
    ASSERT_NO_FATAL_FAILURE(
        start_covered_host(static_cast<unsigned long>(std::stoul(kHostColour, nullptr, 16)), ButtonPressMask));
    // mpv as on a desktop: the system's GL (not the web view's stand-in), Mesa's software one
    // accepted.
    tools_.script("mpv", "exec env -u LD_LIBRARY_PATH -u STUB_GLES_PATH /usr/bin/mpv --gpu-sw \"$@\"");
    ASSERT_NO_FATAL_FAILURE(
        connect_native_viewer({.env = {"QUILLORY_USE_MPV=1", "PATH=" + tools_.dir().string() + ":/usr/bin:/bin"}}));
    auto playing = wait_for(*viewer_, "main", R"(
      return !!document.querySelector('[data-tab][data-phase="active"]')
        && !!document.querySelector('[data-session-view][data-path="native"][data-player="mpv"]');
    )");
    ASSERT_EQ(playing.value("ok", nlohmann::json()), true)
        << viewer_->script("main", "return { ...document.querySelector('[data-session-view]')?.dataset };").dump()
        << logs();
    ASSERT_TRUE(eventually([&] { return (container_ = player_wid(viewer_->pid(), "mpv")) != 0; }, 30s)) << logs();
    ASSERT_NO_FATAL_FAILURE(open_viewer_screen());
  }

  // The session's screen element in viewer screen coordinates: left, top, width, height.
  std::vector<double> screen_rect() {
    auto r = viewer_->script("main", R"(
      const r = document.querySelector('[data-session-view] [data-screen]').getBoundingClientRect();
      return [window.screenX + r.left, window.screenY + r.top, r.width, r.height];
    )");
    if (!r.contains("ok")) return {0, 0, 0, 0};
    return r["ok"].get<std::vector<double>>();
  }

  // The point at (fx, fy), fractions of the host's picture letterboxed into the screen element
  // `r`, in viewer screen coordinates.
  static std::pair<int, int> picture_point(const std::vector<double>& r, double fx, double fy) {
    const double s = std::min(r[2] / kHostW, r[3] / kHostH);
    const double w = kHostW * s, h = kHostH * s;
    return {static_cast<int>(std::lround(r[0] + (r[2] - w) / 2 + w * fx)),
            static_cast<int>(std::lround(r[1] + (r[3] - h) / 2 + h * fy))};
  }

  // The session screen made wider than the picture: the viewer's window, on screen, given a
  // lower height.
  void widen() {
    Display* d = viewer_x_->display();
    // The main window: the largest one shown (the viewer's other windows are small or hidden).
    ::Window main = 0;
    long area = 0;
    for (::Window w : viewer_x_->children(viewer_x_->root())) {
      const auto a = viewer_x_->attributes(w);
      if (a.map_state == IsViewable && long{a.width} * a.height > area) {
        main = w;
        area = long{a.width} * a.height;
      }
    }
    ASSERT_NE(main, 0u);
    XMoveResizeWindow(d, main, 0, 0, 1200, 640);
    XSync(d, False);
    // The player's window follows the page's element.
    ASSERT_TRUE(eventually([&] {
      const auto r = screen_rect();
      const auto a = viewer_x_->attributes(container_);
      return r[3] > 0 && r[2] / r[3] > 1.1 * kHostW / kHostH && a.width == std::lround(r[2]) &&
             a.height == std::lround(r[3]);
    }, 20s)) << nlohmann::json(screen_rect()).dump() << logs();
  }

  ::Window container_ = 0;
  quillory_testing::FakeTools tools_;
};

TEST_F(MpvSession, ClicksNearTheEdgesOfItsLetterboxedPictureLandThereOnTheHost) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // The page places the pointer in the picture once it knows the picture's size, as mpv tells it.
  ASSERT_EQ(viewer_->script("main", quillory_testing::record_events("play-dims", "__dims", 900301)).value("ok", false),
            true);
  auto sized = wait_for(*viewer_, "main", "return window.__dims.length > 0 ? window.__dims[0] : null;", 40);
  EXPECT_TRUE(sized.contains("ok") && sized["ok"].is_array()) << sized.dump();
  ASSERT_NO_FATAL_FAILURE(widen());
  const auto r = screen_rect();

  // mpv draws the picture where the page reckons it, once it has redrawn at its window's new
  // size: mpv's black bar just outside the picture's right edge, the host's colour just inside.
  const auto black = quillory_testing::Rgb{0, 0, 0};
  const auto [ox, oy] = picture_point(r, 1.0, 0.5);
  const auto outside = viewer_x_->wait_pixel(ox + 4, oy, black, 15000ms, 24);
  EXPECT_TRUE(quillory_testing::near(outside, black, 24)) << outside;
  const auto want = quillory_testing::hex_colour(kHostColour);
  const auto [ix, iy] = picture_point(r, 0.99, 0.5);
  const auto inside = viewer_x_->wait_pixel(ix, iy, want, 15000ms, 24);
  EXPECT_TRUE(quillory_testing::near(inside, want, 24)) << inside;

  // A click on the video takes control.
  const auto [tx, ty] = picture_point(r, 0.1, 0.1);
  ASSERT_TRUE(viewer_->click(tx, ty));
  auto controlling = wait_for(*viewer_, "main", "return document.querySelector('[data-session-view]')?.dataset.controlling === 'true';", 20);
  ASSERT_EQ(controlling.value("ok", nlohmann::json()), true) << controlling.dump() << logs();

  struct Case {
    double fx, fy;
  };
  const Case cases[] = {{0.985, 0.5}, {0.5, 0.985}, {0.985, 0.985}, {0.015, 0.015}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.fx) + ", " + std::to_string(c.fy));
    const auto [cx, cy] = picture_point(r, c.fx, c.fy);
    ASSERT_TRUE(viewer_->click(cx, cy));
    const auto got = quillory_testing::read_input(host_x_->display(),
                                                  [](const quillory_testing::XInput& a) { return !a.presses.empty(); });
    ASSERT_EQ(got.presses.size(), 1u) << logs();
    EXPECT_NEAR(got.presses[0].x_root, c.fx * kHostW, 2) << logs();
    EXPECT_NEAR(got.presses[0].y_root, c.fy * kHostH, 2) << logs();
  }
}

}  // namespace
