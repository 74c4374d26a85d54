// Runs the built quillory-render program against a real ffmpeg RTP sender on
// loopback under Xvfb, and checks what it prints and what it draws.
#include <gtest/gtest.h>  // before Xlib, whose macros (None, Bool) clash with it
#include <signal.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/proc/proc.h"
#include "base/short_names.h"
#include "render/test_support.h"
#include "testing/child_lines.h"
#include "testing/rtp_sender.h"
#include "testing/sanitizer.h"
#include "testing/temp_dir.h"
#include "testing/x11.h"
#include "testing/x11_screen.h"
#include "testing/xvfb.h"

namespace {

using namespace quillory_base::short_names;
using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// How long a program that ends by itself may take: far beyond a healthy run
// (well under a second), so only a hang reaches it.
constexpr Ms kExitLimit = 30s;

// The renderer as the viewer runs it: control lines in, status lines out.
class Renderer {
 public:
  Renderer(const std::vector<std::string>& args, const std::string& display,
           const std::vector<std::pair<std::string, std::string>>& env = {}) {
    proc::Command cmd(QUILLORY_RENDER_BIN);
    cmd.args(args).env("DISPLAY", display).die_with_parent();
    // Drawing through llvmpipe leaves a leak report no suppression can name.
    cmd.env("LSAN_OPTIONS", quillory_testing::child_lsan_options_report_only());
    for (const auto& [k, v] : env) cmd.env(k, v);
    cmd.stdin_from(proc::Stdio::Pipe).stdout_to(proc::Stdio::Pipe).stderr_to(proc::Stdio::Pipe);
    auto child = proc::spawn(cmd);
    if (!child) {
      ADD_FAILURE() << child.error();
      return;
    }
    child_ = std::move(*child);
    lines_.read(child_);
  }
  ~Renderer() {
    if (child_.running()) stop(SIGKILL);
  }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(child_.stdin_pipe().get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The next status line (after those already waited for) that starts with
  // `prefix`, within `limit`.
  std::optional<std::string> wait_for(const std::string& prefix, Ms limit = 8000ms) {
    return lines_.next(prefix, limit);
  }

  std::size_t count(const std::string& prefix) { return lines_.count(prefix); }

  std::string err() { return lines_.err(); }

  // Sends `sig` and returns the exit code (-1 when a signal ended it).
  int stop(int sig = SIGTERM) {
    ::kill(child_.pid(), sig);
    auto status = child_.wait();
    child_.close_pipes();
    lines_.join();
    if (!status) return -2;
    return status->code().value_or(-1);
  }

  // The exit code once the program ended by itself within `limit`.
  std::optional<int> wait_exit(Ms limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto status = child_.try_wait();
      if (status && *status) {
        child_.close_pipes();
        lines_.join();
        return (*status)->code().value_or(-1);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  pid_t pid() const { return child_.pid(); }

 private:
  proc::Child child_;
  quillory_testing::ChildLines lines_{quillory_testing::ChildLines::Text::Raw,
                                      quillory_testing::ChildLines::Cursor::Shared};
};

using quillory_testing::hex_colour;
using quillory_testing::kBlack;
using quillory_testing::kTolerance;
using quillory_testing::near;
using quillory_testing::Rgb;
using Sender = quillory_testing::ColourSender;
using quillory_testing::SenderOptions;
using Screen = quillory_testing::Screen;

void write_sdp(const std::filesystem::path& path, int port) { quillory_testing::write_h264_sdp(path, port); }

class RenderPresent : public ::testing::Test {
 protected:
  // Servers started at the same moment by parallel tests may claim one
  // display number; a server counts once this test's client connects to it.
  void SetUp() override {
    std::string why;
    for (int attempt = 0; attempt < 5 && !(screen_ && screen_->display()); ++attempt) {
      screen_.reset();
      xvfb_.reset();
      auto x = quillory_testing::Xvfb::start("1280x720x24");
      if (!x) {
        why = x.error();
        continue;
      }
      xvfb_.emplace(std::move(*x));
      screen_.emplace(xvfb_->display());
      why = "no client connection to " + xvfb_->display();
    }
    ASSERT_TRUE(screen_ && screen_->display()) << why;
    sdp_ = dir_.path() / "video.sdp";
  }

  std::unique_ptr<Renderer> start(std::vector<std::string> args,
                                  const std::vector<std::pair<std::string, std::string>>& env = {}) {
    return std::make_unique<Renderer>(args, xvfb_->display(), env);
  }

  // Starts a sender and a renderer on it and waits for the first picture.
  std::unique_ptr<Renderer> start_playing(const SenderOptions& o = {}, std::vector<std::string> extra = {},
                                          const std::vector<std::pair<std::string, std::string>>& env = {}) {
    sender_.emplace(kPort, o);
    write_sdp(sdp_, kPort);
    extra.insert(extra.begin(), sdp_.string());
    auto r = start(extra, env);
    EXPECT_TRUE(r->wait_for("vidsink-dims ")) << r->err();
    return r;
  }

  static constexpr int kPort = 5004;
  quillory_testing::TempDir dir_;
  std::optional<quillory_testing::Xvfb> xvfb_;
  std::optional<Screen> screen_;
  std::optional<Sender> sender_;
  std::filesystem::path sdp_;
};

TEST_F(RenderPresent, DecodesPresentsAndReportsStatus) {
  auto r = start_playing();
  EXPECT_EQ(r->count("vidsink-dec h264 sw software"), 1u) << r->err();
  // "vidsink-fps <fps> 640x480 <mbps> <gap>"; the first window may still be empty.
  double best = 0;
  for (int i = 0; i < 5 && best == 0; ++i) {
    const auto line = r->wait_for("vidsink-fps ", 3000ms);
    ASSERT_TRUE(line) << r->err();
    double fps = 0, mbps = 0;
    int w = 0, h = 0;
    long gap = 0;
    char tail = 0;
    ASSERT_EQ(std::sscanf(line->c_str(), "vidsink-fps %lf %dx%d %lf %ld%c", &fps, &w, &h, &mbps, &gap, &tail), 5)
        << *line;
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_NE(line->find('.'), std::string::npos) << "one decimal: " << *line;
    best = std::max(best, fps);
  }
  EXPECT_GT(best, 0) << "frames are being shown";
  EXPECT_EQ(r->stop(SIGTERM), 0) << r->err();
}

TEST_F(RenderPresent, PlacesThePictureByFitMode) {
  const Rgb colour = hex_colour("0x3070c0");
  auto r = start_playing();
  // 640 × 480 letterboxed into 1280 × 720: 960 × 720 at x 160.
  EXPECT_TRUE(near(screen_->wait_pixel(640, 360, colour), colour, kTolerance));
  EXPECT_TRUE(near(screen_->pixel(165, 360), colour, kTolerance)) << screen_->pixel(165, 360);
  EXPECT_TRUE(near(screen_->pixel(155, 360), kBlack, 2)) << screen_->pixel(155, 360);
  EXPECT_TRUE(near(screen_->pixel(1125, 360), kBlack, 2)) << screen_->pixel(1125, 360);
  r->send("fit original");  // 640 × 480 at (320, 120)
  EXPECT_TRUE(near(screen_->wait_pixel(315, 360, kBlack, 4000ms, 2), kBlack, 2));
  EXPECT_TRUE(near(screen_->pixel(325, 360), colour, kTolerance)) << screen_->pixel(325, 360);
  EXPECT_TRUE(near(screen_->pixel(640, 115), kBlack, 2)) << screen_->pixel(640, 115);
  EXPECT_TRUE(near(screen_->pixel(640, 125), colour, kTolerance)) << screen_->pixel(640, 125);
  r->send("fit stretch");
  EXPECT_TRUE(near(screen_->wait_pixel(3, 3, colour), colour, kTolerance));
  EXPECT_TRUE(near(screen_->pixel(1276, 716), colour, kTolerance)) << screen_->pixel(1276, 716);
  EXPECT_EQ(r->stop(), 0) << r->err();
}

TEST_F(RenderPresent, LimitedAndFullRangeColoursDrawnRight) {
  for (const std::string range : {"tv", "pc"}) {
    SCOPED_TRACE(range);
    SenderOptions o;
    o.colour = "0x20d0a0";
    o.range = range;
    auto r = start_playing(o);
    const Rgb want = hex_colour(o.colour);
    const Rgb got = screen_->wait_pixel(640, 360, want);
    EXPECT_TRUE(near(got, want, kTolerance)) << got << " want " << want;
    EXPECT_EQ(r->stop(), 0) << r->err();
    sender_.reset();
  }
}

TEST_F(RenderPresent, EmbeddedWindowFollowsParentResize) {
  Display* d = screen_->display();
  const ::Window parent = XCreateSimpleWindow(d, screen_->root(), 0, 0, 800, 600, 0, 0, 0);
  XMapWindow(d, parent);
  XSync(d, False);
  char wid[32];
  std::snprintf(wid, sizeof wid, "0x%lx", parent);
  auto r = start_playing({}, {"--wid", wid});
  std::vector<::Window> kids;
  ASSERT_TRUE(screen_->wait_until([&] { return !(kids = screen_->children(parent)).empty(); }));
  const ::Window child = kids.front();
  EXPECT_EQ(screen_->attributes(child).width, 800);
  EXPECT_TRUE(screen_->wait_until([&] { return screen_->attributes(child).map_state == IsViewable; }));
  const Rgb colour = hex_colour("0x3070c0");
  EXPECT_TRUE(near(screen_->wait_pixel(400, 300, colour), colour, kTolerance));
  XResizeWindow(d, parent, 400, 300);
  XSync(d, False);
  EXPECT_TRUE(screen_->wait_until([&] {
    const auto a = screen_->attributes(child);
    return a.width == 400 && a.height == 300;
  }));
  // 4:3 into 400 × 300 fills it; nothing is drawn beyond the parent.
  EXPECT_TRUE(near(screen_->wait_pixel(396, 296, colour), colour, kTolerance));
  EXPECT_EQ(r->stop(), 0) << r->err();
}

TEST_F(RenderPresent, HideUnmapsAndShowAnnouncesAgain) {
  auto r = start_playing();
  const ::Window own = screen_->named_window();
  ASSERT_NE(own, 0u);
  r->send("hide");
  EXPECT_TRUE(screen_->wait_until([&] { return screen_->attributes(own).map_state == IsUnmapped; }));
  std::this_thread::sleep_for(200ms);
  const auto fps_lines = r->count("vidsink-fps ");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(r->count("vidsink-fps "), fps_lines) << "no statistics while hidden";
  r->send("show");
  EXPECT_TRUE(r->wait_for("vidsink-dims 640x480")) << "the next frame is announced again";
  EXPECT_TRUE(screen_->wait_until([&] { return screen_->attributes(own).map_state == IsViewable; }));
  EXPECT_EQ(r->stop(), 0) << r->err();
}

TEST_F(RenderPresent, LossHoldEndsByDeadlineOrKeyFrame) {
  SenderOptions o;
  o.gop = 45;  // a key frame every 1.5 s
  auto r = start_playing(o);
  r->send("hold 300");
  auto line = r->wait_for("vidsink-hold ");
  ASSERT_TRUE(line) << r->err();
  char reason[16] = {};
  unsigned frames = 0, ms = 0;
  ASSERT_EQ(std::sscanf(line->c_str(), "vidsink-hold %15s %u %u", reason, &frames, &ms), 3) << *line;
  ASSERT_TRUE(std::string(reason) == "keyframe" || std::string(reason) == "deadline") << *line;
  if (std::string(reason) == "deadline") {
    EXPECT_GE(frames, 1u) << "pictures arrived during the hold: " << *line;
  }
  r->send("hold 10000");  // outlasts the key-frame interval
  line = r->wait_for("vidsink-hold ", 4000ms);
  ASSERT_TRUE(line) << r->err();
  EXPECT_TRUE(line->starts_with("vidsink-hold keyframe ")) << *line;
  EXPECT_EQ(r->stop(), 0) << r->err();
}

TEST_F(RenderPresent, ReopenSwitchesToAnotherStream) {
  auto r = start_playing();
  const Rgb first = hex_colour("0x3070c0");
  EXPECT_TRUE(near(screen_->wait_pixel(640, 360, first), first, kTolerance));
  SenderOptions o;
  o.colour = "0xc04020";
  Sender second(kPort + 2, o);
  const auto sdp2 = dir_.path() / "second.sdp";
  write_sdp(sdp2, kPort + 2);
  r->send("reopen " + sdp2.string());
  EXPECT_TRUE(r->wait_for("vidsink-dec ")) << r->err();
  const Rgb want = hex_colour(o.colour);
  EXPECT_TRUE(near(screen_->wait_pixel(640, 360, want, 6000ms), want, kTolerance)) << screen_->pixel(640, 360);
  EXPECT_EQ(r->stop(), 0) << r->err();
}

TEST_F(RenderPresent, LateSdpFileIsOpenedByTheRetries) {
  sender_.emplace(kPort);
  auto r = start({sdp_.string()});
  // The file appears while the opens are being retried (they give up after about 0.8 s).
  ASSERT_TRUE(screen_->wait_until(
      [&] { return r->err().find("avformat_open_input failed (attempt 1), retrying") != std::string::npos; }))
      << r->err();
  write_sdp(sdp_, kPort);
  EXPECT_TRUE(r->wait_for("vidsink-dims 640x480")) << r->err();
  EXPECT_EQ(r->err().find("failed after retries"), std::string::npos) << r->err();
  EXPECT_EQ(r->stop(), 0) << r->err();
}

TEST_F(RenderPresent, EglFailureExitsWithSetupStatus) {
  auto r = start({}, {{"__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent/vendor.json"}});
  // The program ends by itself; the deadline only bounds a hang.
  const auto code = r->wait_exit(kExitLimit);
  if (!code) r->stop(SIGKILL);
  ASSERT_TRUE(code) << "still running after the deadline: " << r->err();
  EXPECT_EQ(*code, 101) << r->err();
  EXPECT_NE(r->err().find("quillory-render: video set-up failed: egl"), std::string::npos) << r->err();
}

TEST_F(RenderPresent, OwnWindowReportsClickAndFocusAndClosesOnRequest) {
  auto r = start({});
  ::Window own = 0;
  ASSERT_TRUE(screen_->wait_until([&] { return (own = screen_->named_window()) != 0; })) << r->err();
  ASSERT_TRUE(screen_->wait_until([&] { return screen_->attributes(own).map_state == IsViewable; }));
  Display* d = screen_->display();
  XSetInputFocus(d, own, RevertToParent, CurrentTime);
  XSync(d, False);
  EXPECT_TRUE(r->wait_for("ov focus 1", 3000ms)) << r->err();
  XTestFakeMotionEvent(d, -1, 640, 360, CurrentTime);
  XTestFakeButtonEvent(d, 3, True, CurrentTime);  // not the primary button
  XTestFakeButtonEvent(d, 3, False, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  EXPECT_TRUE(r->wait_for("ov engage", 3000ms)) << r->err();
  XSetInputFocus(d, screen_->root(), RevertToParent, CurrentTime);
  XSync(d, False);
  EXPECT_TRUE(r->wait_for("ov focus 0", 3000ms)) << r->err();
  EXPECT_EQ(r->count("ov engage"), 1u);
  // The window manager's close request ends the program with status 0.
  quillory_testing::send_close_request(d, own);
  EXPECT_EQ(r->wait_exit(3000ms), 0) << r->err();
}

// A w × h PNG of one opaque colour, base64-encoded, as `cursorimg` carries it.
std::string solid_png_base64(int w, int h, Rgb c) {
  return quillory_render::test_support::base64(quillory_render::test_support::encode_png(
      w, h, PNG_COLOR_TYPE_RGBA, 4, [c](std::uint32_t, std::span<std::uint8_t> row) {
        for (std::size_t x = 0; x + 3 < row.size(); x += 4) {
          row[x] = std::uint8_t(c.r);
          row[x + 1] = std::uint8_t(c.g);
          row[x + 2] = std::uint8_t(c.b);
          row[x + 3] = 255;
        }
      }));
}

TEST_F(RenderPresent, OverlayDrawsTextPanelsAndCursor) {
  const Rgb video = hex_colour("0x3070c0");
  auto r = start_playing();
  ASSERT_TRUE(near(screen_->wait_pixel(640, 680, video), video, kTolerance));
  const auto darkened = [&](int x, int y) {
    const Rgb p = screen_->pixel(x, y);
    return p.g < video.g / 2 && p.b < video.b / 2;
  };
  // The text panel sits at the bottom centre, 28 points (35 px) above the edge.
  r->send("banner Waiting for the host\u2026");
  EXPECT_TRUE(screen_->wait_until([&] { return darkened(640, 680); })) << screen_->pixel(640, 680);
  EXPECT_TRUE(near(screen_->pixel(640, 695), video, kTolerance)) << "below the panel";
  r->send("banner");
  EXPECT_TRUE(near(screen_->wait_pixel(640, 680, video), video, kTolerance));
  // The cursor: 16 × 16 red at a quarter of the picture, scaled like it (1.5).
  const Rgb red{230, 20, 20};
  r->send("cursorimg 16 16 0 0 " + solid_png_base64(16, 16, red));
  r->send("cursor 0.25 0.25");
  EXPECT_TRUE(near(screen_->wait_pixel(400 + 20, 180 + 20, red), red, 4)) << screen_->pixel(420, 200);
  EXPECT_TRUE(near(screen_->pixel(400 + 26, 180 + 10), video, kTolerance)) << "24 px wide";
  r->send("cursorhide");
  EXPECT_TRUE(near(screen_->wait_pixel(420, 200, video), video, kTolerance));
  // A switch shows its panel at the centre over the last picture.
  r->send("reopen " + (dir_.path() / "missing.sdp").string());
  EXPECT_TRUE(screen_->wait_until([&] { return darkened(640, 326); })) << screen_->pixel(640, 326);
  EXPECT_EQ(r->stop(), 0) << r->err();
}

// Software GL reads each picture back into shared memory: into a BGRA
// target, top row first, where the driver has the extensions for it, else
// from an RGBA target swapped and flipped on our side. llvmpipe switches the
// extensions of that first path off only all together, so the second run
// takes the other path whole. Both keep the colours (red is not blue) and the
// picture upright (a cursor near the top stays near the top).
TEST_F(RenderPresent, BothReadBackPathsKeepColoursAndOrientation) {
  const Rgb video = hex_colour("0x3070c0");
  const Rgb red{230, 20, 20};
  for (const char* without : {"", "-GL_EXT_read_format_bgra"}) {
    SCOPED_TRACE(without);
    auto r = start_playing({}, {}, {{"MESA_EXTENSION_OVERRIDE", without}});
    EXPECT_TRUE(near(screen_->wait_pixel(640, 360, video), video, kTolerance)) << screen_->pixel(640, 360);
    r->send("cursorimg 16 16 0 0 " + solid_png_base64(16, 16, red));
    r->send("cursor 0.25 0.25");
    EXPECT_TRUE(near(screen_->wait_pixel(420, 200, red), red, 4)) << screen_->pixel(420, 200);
    const int mirrored = 720 - 200;  // where a picture upside down would have the cursor
    EXPECT_TRUE(near(screen_->pixel(420, mirrored), video, kTolerance)) << screen_->pixel(420, mirrored);
    EXPECT_EQ(r->stop(), 0) << r->err();
    sender_.reset();
  }
}

// The screen's pixels, row by row from the top.
std::vector<Rgb> grab(Display* d, ::Window root, int w, int h) {
  std::vector<Rgb> out;
  XImage* img = XGetImage(d, root, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (!img) return out;
  out.reserve(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      out.push_back({static_cast<int>((p >> 16) & 255), static_cast<int>((p >> 8) & 255), static_cast<int>(p & 255)});
    }
  }
  XDestroyImage(img);
  return out;
}

// With nothing over the picture it goes from the decoder straight into
// shared memory; a cursor over it brings the GL draw back until it hides.
// Both put the same picture: its colours, the right way up, scaled and
// letterboxed alike, in every fit mode. The picture has a box in its top
// left and another in its bottom right, so a flip or a mirror shows.
TEST_F(RenderPresent, DirectPutMatchesTheDrawnPicture) {
  constexpr std::string_view kDirect = "frames put straight from the decoder";
  constexpr std::string_view kDrawn = "frames drawn with GL";
  SenderOptions o;
  o.draw = "drawbox=x=0:y=0:w=160:h=120:color=0xc04020:t=fill,drawbox=x=480:y=360:w=160:h=120:color=0x20d0a0:t=fill";
  auto r = start_playing(o);
  // Whether the renderer's last word on its path is `what`.
  const auto said = [&](std::string_view what) {
    const std::string_view other = what == kDirect ? kDrawn : kDirect;
    return screen_->wait_until(
        [&] {
          const std::string err = r->err();
          const auto a = err.rfind(what), b = err.rfind(other);
          return a != std::string::npos && (b == std::string::npos || a > b);
        },
        4000ms);
  };
  ASSERT_TRUE(said(kDirect)) << r->err();
  const Rgb video = hex_colour("0x3070c0");
  // The boxes' colours pass through the test source's own conversion first:
  // told apart by their strongest channel.
  const auto reddish = [](const Rgb& p) { return p.r > 150 && p.r > p.g + 60 && p.r > p.b + 60; };
  const auto greenish = [](const Rgb& p) { return p.g > 150 && p.g > p.r + 60; };
  struct Fit {
    const char* mode;
    int x, y, w, h;  // where the 640 × 480 picture lies in the 1280 × 720 screen
  };
  for (const Fit& f : {Fit{"letterbox", 160, 0, 960, 720}, Fit{"original", 320, 120, 640, 480},
                       Fit{"stretch", 0, 0, 1280, 720}}) {
    SCOPED_TRACE(f.mode);
    r->send(std::string("fit ") + f.mode);
    // Placed anew once the picture's bottom-left corner is there, bordered
    // by black where the window is wider.
    const int cy = f.y + f.h - 2;
    ASSERT_TRUE(screen_->wait_until([&] {
      return near(screen_->pixel(f.x + 2, cy), video, kTolerance) &&
             (f.x == 0 || near(screen_->pixel(f.x - 1, cy), kBlack, 2));
    })) << screen_->pixel(f.x + 2, cy) << " " << screen_->pixel(std::max(0, f.x - 1), cy);
    // A point a quarter into each box, and the plain colour between them.
    const auto at = [&](double fx, double fy) {
      return std::pair{f.x + static_cast<int>(fx * f.w), f.y + static_cast<int>(fy * f.h)};
    };
    const auto [tlx, tly] = at(0.0625, 0.0625);
    const auto [brx, bry] = at(0.9375, 0.9375);
    const auto [mx, my] = at(0.5, 0.25);
    EXPECT_TRUE(reddish(screen_->pixel(tlx, tly))) << screen_->pixel(tlx, tly);
    EXPECT_TRUE(greenish(screen_->pixel(brx, bry))) << screen_->pixel(brx, bry);
    EXPECT_TRUE(near(screen_->pixel(mx, my), video, kTolerance)) << screen_->pixel(mx, my);
    if (f.x > 0) {
      EXPECT_TRUE(near(screen_->pixel(f.x - 1, my), kBlack, 2)) << screen_->pixel(f.x - 1, my);
      EXPECT_TRUE(near(screen_->pixel(f.x + f.w, my), kBlack, 2)) << screen_->pixel(f.x + f.w, my);
    }
    if (f.y > 0) {
      EXPECT_TRUE(near(screen_->pixel(mx, f.y - 1), kBlack, 2)) << screen_->pixel(mx, f.y - 1);
      EXPECT_TRUE(near(screen_->pixel(mx, f.y + f.h), kBlack, 2)) << screen_->pixel(mx, f.y + f.h);
    }
    const std::vector<Rgb> direct = grab(screen_->display(), screen_->root(), 1280, 720);
    // A cursor in the plain middle of the picture: GL draws until it hides.
    r->send("cursorimg 2 2 0 0 " + solid_png_base64(2, 2, Rgb{230, 20, 20}));
    r->send("cursor 0.5 0.5");
    ASSERT_TRUE(said(kDrawn)) << r->err();
    std::this_thread::sleep_for(200ms);  // a few frames drawn that way
    const std::vector<Rgb> drawn = grab(screen_->display(), screen_->root(), 1280, 720);
    r->send("cursorhide");
    ASSERT_TRUE(said(kDirect)) << r->err();
    ASSERT_EQ(direct.size(), drawn.size());
    // The two scalers may round differently along the boxes' edges only;
    // the cursor's few pixels differ too.
    std::size_t apart = 0;
    for (std::size_t i = 0; i < direct.size(); ++i) apart += near(direct[i], drawn[i], kTolerance) ? 0 : 1;
    EXPECT_LT(apart, direct.size() / 200) << apart << " pixels differ";
  }
  EXPECT_EQ(r->stop(), 0) << r->err();
}

TEST_F(RenderPresent, StalledPanelWhenFramesStop) {
  const Rgb video = hex_colour("0x3070c0");
  auto r = start_playing();
  ASSERT_TRUE(near(screen_->wait_pixel(640, 300, video), video, kTolerance));
  sender_->stop();
  // After 3 s without frames the stalled panel's fill, (44, 18, 18) at
  // 230/255 over the last picture, covers the centre.
  const Rgb fill{44, 27, 35};
  EXPECT_TRUE(near(screen_->wait_pixel(640, 330, fill, 6000ms, 5), fill, 5)) << screen_->pixel(640, 330);
  EXPECT_EQ(r->stop(), 0) << r->err();
}

}  // namespace
