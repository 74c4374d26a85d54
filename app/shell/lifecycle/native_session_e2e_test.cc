// Two whole apps, the host on an X server of its own, the viewer playing the session with its
// native player (its renderer program, or mpv when the renderer cannot be found): a click and
// keys on the native video, made with real X input, arrive on the host's X server at the place
// clicked; the player's window goes with the play when its tab closes; a play that falls back to
// mpv says so in the session's statistics and in the log.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/eventually.h"
#include "testing/files.h"
// Xlib's macros (None, Bool, Status) last, after every header that might use those words.
#include "app/shell/lifecycle/native_play_test_support.h"
#include "base/short_names.h"
#include <X11/extensions/shape.h>

namespace {

using namespace quillory_base::short_names;
using namespace std::chrono_literals;
using quillory_testing::eventually;
using quillory_testing::player_wid;
using quillory_testing::slurp;
using quillory_testing::wait_for;

constexpr unsigned long kHostColour = 0x3070c0;

bool viewable(Display* d, ::Window w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(d, w, &a) != 0 && a.map_state == IsViewable;
}

// The windows below `w`, itself not counted.
std::vector<::Window> below(Display* d, ::Window w) {
  std::vector<::Window> out;
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n) == 0) return out;
  for (unsigned i = 0; i < n; i++) {
    out.push_back(children[i]);
    for (::Window c : below(d, children[i])) out.push_back(c);
  }
  if (children) XFree(children);
  return out;
}

class NativeSession : public quillory_testing::NativePlay {
 protected:
  // The host online on a screen covered by one window that records presses and keys; the viewer
  // started from `viewer_exe` with the native player on, connected, its tab active on the native
  // path with `player` running.
  void connect(const std::string& viewer_exe, const std::string& player, bool drawing = true) {
    ASSERT_NO_FATAL_FAILURE(start_covered_host(kHostColour, ButtonPressMask | KeyPressMask));
    ASSERT_NO_FATAL_FAILURE(connect_native_viewer({.exe = viewer_exe}));
    auto native = wait_for(*viewer_, "main", drawing ? R"(
      return !!document.querySelector('[data-tab][data-phase="active"]')
        && !!document.querySelector('[data-session-view][data-path="native"][data-has-video="true"]');
    )" : "return !!document.querySelector('[data-session-view][data-path=\"native\"]');");
    ASSERT_EQ(native.value("ok", nlohmann::json()), true) << native.dump() << logs();
    ASSERT_TRUE(eventually([&] { return player_wid(viewer_->pid(), player) != 0; }, 30s)) << logs();
    ASSERT_NO_FATAL_FAILURE(open_viewer_screen());
  }

  // The point at (fx, fy), fractions of the host's picture as the native video letterboxes it
  // into the session's screen, in viewer screen coordinates.
  std::pair<int, int> picture_point(double fx, double fy) {
    auto at = viewer_->script("main", R"(
      const r = document.querySelector('[data-session-view] [data-screen]').getBoundingClientRect();
      const s = Math.min(r.width / )" + std::to_string(kHostW) + ", r.height / " + std::to_string(kHostH) + R"();
      const w = )" + std::to_string(kHostW) + " * s, h = " + std::to_string(kHostH) + R"( * s;
      const left = r.left + (r.width - w) / 2, top = r.top + (r.height - h) / 2;
      return [Math.round(window.screenX + left + w * )" + std::to_string(fx) +
                                          R"(), Math.round(window.screenY + top + h * )" + std::to_string(fy) + R"()];
    )");
    EXPECT_TRUE(at.contains("ok")) << at.dump();
    if (!at.contains("ok")) return {0, 0};
    return {at["ok"][0].get<int>(), at["ok"][1].get<int>()};
  }

  // Clicks on the native video to take control, clicks at (fx, fy) of the picture and types
  // "quill": all of it arrives on the host, the click at that place.
  void click_and_type(double fx, double fy) {
    const auto [tx, ty] = picture_point(0.5, 0.5);
    ASSERT_TRUE(viewer_->click(tx, ty));
    auto controlling = wait_for(*viewer_, "main", "return document.querySelector('[data-session-view]')?.dataset.controlling === 'true';", 20);
    ASSERT_EQ(controlling.value("ok", nlohmann::json()), true) << controlling.dump() << logs();
    XSetInputFocus(host_x_->display(), cover_, RevertToPointerRoot, CurrentTime);
    XSync(host_x_->display(), False);
    const auto [cx, cy] = picture_point(fx, fy);
    ASSERT_TRUE(viewer_->click(cx, cy));
    const auto got = quillory_testing::read_input(host_x_->display(),
                                                  [](const quillory_testing::XInput& a) { return !a.presses.empty(); });
    ASSERT_EQ(got.presses.size(), 1u) << logs();
    EXPECT_EQ(got.presses[0].button, static_cast<unsigned>(Button1));
    // Within a few of the host's pixels: the page and the video place the picture alike.
    EXPECT_NEAR(got.presses[0].x_root, fx * kHostW, 6) << logs();
    EXPECT_NEAR(got.presses[0].y_root, fy * kHostH, 6) << logs();
    // One key at a time: the order of a fast burst is a matter of its own.
    std::string typed;
    for (const char* key : {"q", "u", "i", "l", "l"}) {
      ASSERT_TRUE(viewer_->key(key));
      typed += quillory_testing::read_input(host_x_->display(),
                                            [](const quillory_testing::XInput& a) { return !a.text.empty(); }).text;
    }
    EXPECT_EQ(typed, "quill") << logs();
  }

  // The app alone in a folder of its own, outside the build tree: no renderer beside it to find.
  std::string app_without_renderer() {
    const fs::path bin = tmp_.path() / "bin";
    fs::create_directories(bin);
    std::error_code ec;
    fs::create_hard_link(QUILLORY_APP_EXE, bin / "quillory", ec);
    if (ec) fs::copy_file(QUILLORY_APP_EXE, bin / "quillory");
    return (bin / "quillory").string();
  }
};

TEST_F(NativeSession, AClickAndKeysOnTheRenderersVideoReachTheHostAndItsWindowGoesWithTheTab) {
  ASSERT_NO_FATAL_FAILURE(connect(QUILLORY_APP_EXE, "quillory-render"));
  Display* d = viewer_x_->display();
  const ::Window container = player_wid(viewer_->pid(), "quillory-render");
  // The renderer's window inside its container shows the host's picture.
  std::vector<::Window> video;
  ASSERT_TRUE(eventually([&] {
    video = below(d, container);
    return viewable(d, container) && !video.empty() && viewable(d, video.front());
  }, 20s)) << logs();

  ASSERT_NO_FATAL_FAILURE(click_and_type(0.25, 0.75));

  // The tab's close button, clicked as a user does: the video window leaves the viewer's screen.
  auto close = viewer_->script("main", R"(
    const r = document.querySelector('[data-tab-close]').getBoundingClientRect();
    return [Math.round(window.screenX + r.left + r.width / 2), Math.round(window.screenY + r.top + r.height / 2)];
  )");
  ASSERT_TRUE(close.contains("ok")) << close.dump();
  ASSERT_TRUE(viewer_->click(close["ok"][0].get<int>(), close["ok"][1].get<int>()));
  auto gone = wait_for(*viewer_, "main", "return !document.querySelector('[data-session-view]');", 40);
  ASSERT_EQ(gone.value("ok", nlohmann::json()), true) << gone.dump() << logs();
  EXPECT_TRUE(eventually([&] {
    if (viewable(d, container)) return false;
    for (::Window w : video)
      if (viewable(d, w)) return false;
    return true;
  }, 10s)) << logs();
  // And stays gone.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(viewable(d, container));
  for (::Window w : video) EXPECT_FALSE(viewable(d, w));
}

// (mpv draws nothing on the test's GL stand-in, so this play shows no picture and takes no input
// in the page; what lets input through is the same container window as the renderer's.)
TEST_F(NativeSession, WithoutItsRendererTheViewerPlaysWithMpvAndSaysSoInTheSessionAndTheLog) {
  ASSERT_NO_FATAL_FAILURE(connect(app_without_renderer(), "mpv", false));
  auto shown = wait_for(*viewer_, "main",
                        "return document.querySelector('[data-session-view]')?.dataset.player ?? null;", 40);
  EXPECT_EQ(shown.value("ok", nlohmann::json()), "mpv") << shown.dump() << logs();
  const std::string log = slurp(viewer_->output());
  EXPECT_NE(log.find("INFO quillory::play::start: play: quillory-render not found"), std::string::npos) << logs();
  // The window mpv draws in takes no pointer input: presses fall through to the page.
  Display* d = viewer_x_->display();
  const ::Window container = player_wid(viewer_->pid(), "mpv");
  int count = -1, order = 0;
  XRectangle* r = XShapeGetRectangles(d, container, ShapeInput, &count, &order);
  if (r) XFree(r);
  EXPECT_EQ(count, 0);
}

}  // namespace
