#include "app/shared/process/grab.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/shared/private_tmp/private_tmp.h"
#include "app/shared/process/probe.h"
#include "base/proc/proc.h"
#include "base/short_names.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/jpeg_file.h"
#include "testing/log_capture.h"
#include "testing/require.h"
#include "testing/screenshot_portal_double.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

namespace quillory::process {
namespace {

using namespace std::chrono_literals;
using quillory_testing::FakeTools;
using quillory_testing::ScopedEnv;
using quillory_testing::ScreenshotPortalDouble;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kBudget = 20s;  // what the agent gives a grab

// ---------------------------------------------------------------- command lines

TEST(GrabArgs, WidthAndQualityAreClampedAndOneRunWritesBothOutputs) {
  struct Case {
    std::uint32_t max_width, quality;
    std::string scale, q;
  };
  const std::vector<Case> cases{
      {0, 0, "scale='min(iw,16)':-2", "2"},        {10, 1, "scale='min(iw,16)':-2", "2"},
      {16, 2, "scale='min(iw,16)':-2", "2"},       {1280, 4, "scale='min(iw,1280)':-2", "4"},
      {1920, 31, "scale='min(iw,1920)':-2", "31"}, {800, 40, "scale='min(iw,800)':-2", "31"},
  };
  for (const auto& c : cases) {
    GrabSpec spec{.crop = {}, .max_width = c.max_width, .quality = c.quality, .thumbnail = ThumbSize{64, 36}};
    EXPECT_EQ(grab_args({"-i", "in.png"}, spec, "/p/grab.jpg", fs::path("/p/thumb.raw")),
              (std::vector<std::string>{"-hide_banner",
                                        "-loglevel",
                                        "error",
                                        "-y",
                                        "-i",
                                        "in.png",
                                        "-frames:v",
                                        "1",
                                        "-vf",
                                        c.scale,
                                        "-q:v",
                                        c.q,
                                        "/p/grab.jpg",
                                        "-frames:v",
                                        "1",
                                        "-vf",
                                        "scale=64:36,format=gray",
                                        "-f",
                                        "rawvideo",
                                        "/p/thumb.raw"}))
        << c.max_width << " " << c.quality;
  }
}

TEST(GrabArgs, ACropGoesAheadOfBothScalesAndNoThumbnailMeansOneOutput) {
  GrabSpec spec{.crop = {0.5, 0.25, 0.5, 0.5}, .max_width = 640, .quality = 4, .thumbnail = std::nullopt};
  EXPECT_EQ(grab_args({"-i", "x"}, spec, "/p/g.jpg", std::nullopt),
            (std::vector<std::string>{
                "-hide_banner", "-loglevel", "error", "-y", "-i", "x", "-frames:v", "1", "-vf",
                "crop=iw*0.500000:ih*0.500000:iw*0.500000:ih*0.250000,scale='min(iw,640)':-2", "-q:v", "4",
                "/p/g.jpg"}));
  spec.thumbnail = ThumbSize{8, 4};
  auto args = grab_args({"-i", "x"}, spec, "/p/g.jpg", fs::path("/p/t.raw"));
  ASSERT_EQ(args.size(), 20u);
  EXPECT_EQ(args[16], "crop=iw*0.500000:ih*0.500000:iw*0.500000:ih*0.250000,scale=8:4,format=gray");
  // A thumbnail asked for whose file could not be had is left out.
  EXPECT_EQ(grab_args({"-i", "x"}, spec, "/p/g.jpg", std::nullopt).size(), 13u);
}

TEST(GrabArgs, TheX11InputReadsTheRegionOrTheWholeScreen) {
  {
    ScopedEnv display("DISPLAY", std::nullopt);
    EXPECT_EQ(x11_display(), ":0.0");
    EXPECT_EQ(x11_input_args(x11_display(), Region{100, 50, 800, 600}),
              (std::vector<std::string>{"-f", "x11grab", "-framerate", "1", "-video_size", "800x600", "-i",
                                        ":0.0+100,50"}));
  }
  {
    ScopedEnv display("DISPLAY", "\xff\xfe");
    EXPECT_EQ(x11_display(), ":0.0");
  }
  ScopedEnv display("DISPLAY", ":7");
  EXPECT_EQ(x11_display(), ":7");
  EXPECT_EQ(x11_input_args(x11_display(), std::nullopt),
            (std::vector<std::string>{"-f", "x11grab", "-framerate", "1", "-i", ":7"}));
  EXPECT_EQ(x11_input_args(":7", Region{-10, 0, 640, 360})[7], ":7+-10,0");
}

TEST(WaylandTool, TheDesktopChoosesTheTool) {
  struct Case {
    std::string desktop;
    std::vector<std::string> command;
  };
  const std::vector<Case> cases{
      {"ubuntu:GNOME", {"gnome-screenshot", "-p", "-f", "/o.png"}},
      {"GNOME-Classic:GNOME", {"gnome-screenshot", "-p", "-f", "/o.png"}},
      {"kde", {"spectacle", "-b", "-n", "-f", "-p", "-o", "/o.png"}},
      {"KDE", {"spectacle", "-b", "-n", "-f", "-p", "-o", "/o.png"}},
      {"", {"grim", "-c", "/o.png"}},
      {"sway", {"grim", "-c", "/o.png"}},
      {"Hyprland", {"grim", "-c", "/o.png"}},
  };
  for (const auto& c : cases) {
    auto tool = wayland_tool(c.desktop, "/o.png");
    std::vector<std::string> got{tool.program};
    got.insert(got.end(), tool.args.begin(), tool.args.end());
    EXPECT_EQ(got, c.command) << c.desktop;
  }
}

TEST(PortalFile, OnlyALocalFileIsTaken) {
  struct Case {
    std::string uri;
    std::optional<fs::path> file;
  };
  const std::vector<Case> cases{
      {"file:///home/u/Pictures/Screenshot.png", fs::path("/home/u/Pictures/Screenshot.png")},
      {"file://localhost/tmp/a%20b.png", fs::path("/tmp/a b.png")},
      {"FILE://LOCALHOST/tmp/x.png", fs::path("/tmp/x.png")},
      {"file:/tmp/x.png", fs::path("/tmp/x.png")},
      {"file:///tmp/%C3%A9t%C3%A9.png", fs::path("/tmp/\xc3\xa9t\xc3\xa9.png")},
      {"file://otherhost/tmp/x.png", std::nullopt},
      {"file://127.0.0.1/tmp/x.png", std::nullopt},
      {"https://localhost/tmp/x.png", std::nullopt},
      {"file://localhost", std::nullopt},
      {"file:///tmp/a%00b.png", std::nullopt},
      {"/tmp/x.png", std::nullopt},
      {"", std::nullopt},
      {"file:///tmp/%zz", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(portal_file(c.uri), c.file) << c.uri;
}

// ---------------------------------------------------------------- grabs

using quillory_testing::decode_jpeg;

bool have_ffmpeg() { return ::access("/usr/bin/ffmpeg", X_OK) == 0; }

// Each test's private temporary directory, in the suite's runtime directory,
// so a test can see that nothing is left in it.
class GrabFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const quillory_testing::TempDir runtime_dir;  // removed at exit, after every suite
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.path().c_str(), 1);
  }

  void SetUp() override {
    QUILLORY_REQUIRE(have_ffmpeg(), "no ffmpeg");
    auto d = tmp_.dir();
    ASSERT_TRUE(d) << d.error().text();
    tmp_dir_ = *d;
    ASSERT_EQ(leftovers(), std::vector<std::string>{});
  }
  void TearDown() override { EXPECT_EQ(leftovers(), std::vector<std::string>{}) << "temporary files remain"; }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_dir_)) names.push_back(e.path().filename().string());
    return names;
  }

  std::expected<Grab, std::string> grab(const GrabSpec& spec, std::chrono::nanoseconds budget = kBudget,
                                        const std::optional<Region>& region = std::nullopt,
                                        const std::string& ffmpeg = "ffmpeg") {
    return grab_desktop(runtime_, tmp_, ffmpeg, spec, budget, region);
  }

  private_tmp::PrivateTmp tmp_{rt::system_clock()};
  fs::path tmp_dir_;
  rt::Runtime runtime_{{.worker_threads = 1}};
};

const GrabSpec kAgentSpec{.crop = {}, .max_width = 640, .quality = 4, .thumbnail = ThumbSize{64, 36}};

class X11Grab : public GrabFixture {
 protected:
  static void SetUpTestSuite() {
    GrabFixture::SetUpTestSuite();
    auto x = quillory_testing::Xvfb::start("1280x720x24");
    if (x) xvfb_ = new quillory_testing::Xvfb(std::move(*x));
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    GrabFixture::SetUp();
    QUILLORY_REQUIRE(xvfb_ != nullptr, "Xvfb did not start");
  }
  ScopedEnv session_{"XDG_SESSION_TYPE", "x11"};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv display_{"DISPLAY", xvfb_ ? xvfb_->display() : ":99"};
  static inline quillory_testing::Xvfb* xvfb_ = nullptr;
};

TEST_F(X11Grab, TheJpegDecodesAndTheThumbnailIsRawGray) {
  auto shot = grab(kAgentSpec);
  ASSERT_TRUE(shot) << shot.error();
  auto jpeg = decode_jpeg(shot->jpeg);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->width, 640);
  EXPECT_EQ(jpeg->height, 360);
  EXPECT_EQ(shot->thumbnail.size(), 2304u);  // 64 × 36 bytes of gray
}

TEST_F(X11Grab, ARegionAndACropSelectThePartAndNoThumbnailIsEmpty) {
  GrabSpec spec{.crop = {0, 0, 0.5, 0.5}, .max_width = 4000, .quality = 40, .thumbnail = std::nullopt};
  auto shot = grab(spec, kBudget, Region{100, 50, 800, 600});
  ASSERT_TRUE(shot) << shot.error();
  auto jpeg = decode_jpeg(shot->jpeg);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->width, 400);
  EXPECT_EQ(jpeg->height, 300);
  EXPECT_TRUE(shot->thumbnail.empty());
}

TEST_F(X11Grab, AnUnknownDisplayGivesTheFailureText) {
  ScopedEnv display("DISPLAY", ":98765");
  auto shot = grab(kAgentSpec);
  ASSERT_FALSE(shot);
  EXPECT_THAT(shot.error(), StartsWith("ffmpeg failed (exit status: "));
  EXPECT_THAT(shot.error(), HasSubstr("): no display, or no screen-recording permission"));
}

TEST_F(X11Grab, FFmpegThatWritesNoThumbnailGivesEmptyThumbnailBytes) {
  FakeTools tools;
  // Writes the JPEG output (the argument after -q:v's value) and nothing else.
  auto fake = tools.script("fake-ffmpeg",
                           R"(for a in "$@"; do case "$a" in *.jpg) printf 'jpeg' > "$a";; esac; done)");
  auto shot = grab(kAgentSpec, kBudget, std::nullopt, fake.string());
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(std::string(shot->jpeg.begin(), shot->jpeg.end()), "jpeg");
  EXPECT_TRUE(shot->thumbnail.empty());

  // A budget beyond any clock's range still lets the grab run.
  auto unbounded = grab(kAgentSpec, std::chrono::nanoseconds::max(), std::nullopt, fake.string());
  ASSERT_TRUE(unbounded) << unbounded.error();
  EXPECT_EQ(unbounded->jpeg.size(), 4u);
}

TEST_F(X11Grab, FFmpegErrorsCarryItsLabel) {
  FakeTools tools;
  auto slow = tools.script("slow-ffmpeg", "exec sleep 30");
  auto timed_out = grab(kAgentSpec, 200ms, std::nullopt, slow.string());
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "screen grab timed out (ffmpeg)");

  auto missing = grab(kAgentSpec, kBudget, std::nullopt, (tools.dir() / "no-such-ffmpeg").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), StartsWith("ffmpeg did not start: "));
}

// A Wayland session whose screenshot tools are scripts on PATH, with the
// portal double on a private session bus.
class WaylandGrab : public GrabFixture {
 protected:
  static void SetUpTestSuite() {
    GrabFixture::SetUpTestSuite();
    images_ = new quillory_testing::TempDir();
    auto bus = quillory_testing::DbusSession::start();
    if (bus) bus_ = new quillory_testing::DbusSession(std::move(*bus));
    // The screen the tools "see": one 320 × 180 test picture.
    quillory_base::proc::Command make("ffmpeg");
    make.args({"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x180",
               "-frames:v", "1", (images_->path() / "screen.png").string()});
    (void)run_captured(std::move(make), std::chrono::milliseconds(30000));
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
    delete images_;
    images_ = nullptr;
  }
  void SetUp() override {
    GrabFixture::SetUp();
    QUILLORY_REQUIRE(bus_ != nullptr, "dbus-daemon did not start");
    ASSERT_TRUE(fs::exists(screen_png()));
    auto portal = ScreenshotPortalDouble::start(bus_->address());
    ASSERT_TRUE(portal) << portal.error();
    portal_ = std::move(*portal);
    bus_env_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    // Every tool that runs says so and copies the screen to its output.
    for (const char* name : {"gnome-screenshot", "spectacle", "grim"})
      tool(name, "for a in \"$@\"; do out=\"$a\"; done; cp '" + screen_png().string() + "' \"$out\"");
  }
  void TearDown() override {
    portal_.reset();
    GrabFixture::TearDown();
  }

  static fs::path screen_png() { return images_->path() / "screen.png"; }
  fs::path ran_log() const { return tools_.dir() / "ran.log"; }
  // A stand-in for the screenshot tool `name`: records its command line, then runs `body`.
  void tool(const std::string& name, const std::string& body) {
    tools_.script(name, "echo \"$(basename \"$0\") $*\" >> '" + ran_log().string() + "'\n" + body);
  }
  std::vector<std::string> ran() const {
    std::vector<std::string> lines;
    std::ifstream in(ran_log());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // A copy of the screen where the portal "saved" it.
  fs::path portal_image(const std::string& name) {
    const auto path = images_->path() / name;
    fs::copy_file(screen_png(), path, fs::copy_options::overwrite_existing);
    return path;
  }

  ScopedEnv session_{"XDG_SESSION_TYPE", "wayland"};
  ScopedEnv display_{"DISPLAY", std::nullopt};
  FakeTools tools_;
  std::optional<ScopedEnv> bus_env_;
  std::unique_ptr<ScreenshotPortalDouble> portal_;
  static inline quillory_testing::TempDir* images_ = nullptr;
  static inline quillory_testing::DbusSession* bus_ = nullptr;
};

TEST_F(WaylandGrab, TheDesktopsToolTakesTheShot) {
  struct Case {
    std::optional<std::string> desktop;
    std::string program, args;  // args with OUT for the tool's output path
  };
  const std::vector<Case> cases{
      {"ubuntu:GNOME", "gnome-screenshot", "-p -f OUT"},
      {"kde", "spectacle", "-b -n -f -p -o OUT"},
      {std::nullopt, "grim", "-c OUT"},
      {"XFCE", "grim", "-c OUT"},
  };
  const std::regex out_name(tmp_dir_.string() + "/grab-raw-[0-9a-f]{16}\\.png");
  for (const auto& c : cases) {
    fs::remove(ran_log());
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", c.desktop);
    auto shot = grab(kAgentSpec);
    ASSERT_TRUE(shot) << shot.error();
    auto jpeg = decode_jpeg(shot->jpeg);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->width, 320);  // narrower than the limit: not scaled up
    EXPECT_EQ(shot->thumbnail.size(), 2304u);
    auto lines = ran();
    ASSERT_EQ(lines.size(), 1u) << c.program;
    const auto prefix = c.program + " " + c.args.substr(0, c.args.size() - 3);
    ASSERT_THAT(lines[0], StartsWith(prefix));
    EXPECT_TRUE(std::regex_match(lines[0].substr(prefix.size()), out_name)) << lines[0];
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.program;
    EXPECT_TRUE(portal_->calls().empty());
  }
}

TEST_F(WaylandGrab, AToolThatGivesNoImageFallsBackToThePortal) {
  struct Case {
    std::string body, log;
  };
  const std::vector<Case> cases{
      {"for a in \"$@\"; do out=\"$a\"; done; : > \"$out\"",
       "wayland screen grab: no image, trying the portal tool=grim"},
      {"exit 1",
       "wayland screen grab: trying the portal tool=grim error=grim failed (exit status: 1): no display, or "
       "no "
       "screen-recording permission"},
  };
  auto logs = quillory_testing::capture_logs("quillory_app::process");
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "sway");
  for (const auto& c : cases) {
    tool("grim", c.body);
    const auto saved = portal_image("Screenshot from the portal.png");
    portal_->answer(
        {.code = 0, .uri = "file://" + images_->path().string() + "/Screenshot%20from%20the%20portal.png"});
    logs->take();
    auto shot = grab(kAgentSpec);
    ASSERT_TRUE(shot) << shot.error();
    ASSERT_TRUE(decode_jpeg(shot->jpeg));
    EXPECT_EQ(shot->thumbnail.size(), 2304u);
    EXPECT_THAT(logs->take(), ElementsAre(c.log));
    EXPECT_FALSE(fs::exists(saved)) << "the portal's image is removed once converted";
  }
  auto calls = portal_->calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.parent_window, "");
    EXPECT_THAT(call.handle_token, ::testing::MatchesRegex("[A-Za-z0-9_]+"));
    EXPECT_FALSE(call.modal);
    EXPECT_FALSE(call.interactive);
  }
  EXPECT_NE(calls[0].handle_token, calls[1].handle_token);
}

TEST_F(WaylandGrab, ThePortalsRefusalsAndForeignFilesAreErrors) {
  tool("grim", "exit 1");
  struct Case {
    ScreenshotPortalDouble::Answer answer;
    std::string error;
  };
  const std::vector<Case> cases{
      {{.code = 0, .uri = "file://otherhost/tmp/x.png"},
       "the screenshot portal gave no file: file://otherhost/tmp/x.png"},
      {{.code = 0, .uri = "https://localhost/x.png"},
       "the screenshot portal gave no file: https://localhost/x.png"},
      {{.code = 0, .uri = ""}, "the screenshot portal gave no file: "},
      {{.code = 1, .uri = ""}, "the screenshot portal failed: cancelled"},
      {{.code = 2, .uri = ""}, "the screenshot portal failed: denied or failed (code 2)"},
  };
  for (const auto& c : cases) {
    portal_->answer(c.answer);
    auto shot = grab(kAgentSpec);
    ASSERT_FALSE(shot);
    EXPECT_EQ(shot.error(), c.error);
  }
}

TEST_F(WaylandGrab, ThePortalsImageIsRemovedEvenWhenItCannotBeConverted) {
  tool("grim", "exit 1");
  const auto junk = images_->path() / "junk.png";
  std::ofstream(junk) << "not an image";
  portal_->answer({.code = 0, .uri = "file://localhost" + junk.string()});
  auto shot = grab(kAgentSpec);
  ASSERT_FALSE(shot);
  EXPECT_THAT(shot.error(), StartsWith("ffmpeg failed (exit status: "));
  EXPECT_FALSE(fs::exists(junk));
}

TEST_F(WaylandGrab, NoPortalOnTheBusIsAPortalFailure) {
  tool("grim", "exit 1");
  portal_.reset();
  auto shot = grab(kAgentSpec);
  ASSERT_FALSE(shot);
  EXPECT_THAT(shot.error(), StartsWith("the screenshot portal failed: "));
}

TEST_F(WaylandGrab, ASpentBudgetGivesThePortalNoTime) {
  tool("grim", "exit 1");
  auto shot = grab(kAgentSpec, 0ns);
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error(), kPortalTimedOut);
  EXPECT_TRUE(portal_->calls().empty());
}

TEST_F(WaylandGrab, AnUnansweredDialogTimesOutAndIsClosed) {
  tool("grim", "exit 1");
  portal_->answer({.code = 0, .uri = "", .silent = true});
  auto shot = grab(kAgentSpec, 1s);
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error(), kPortalTimedOut);
  auto calls = portal_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(
      quillory_testing::eventually([&] { return portal_->closed() == std::vector{calls[0].handle}; }));
}

TEST_F(WaylandGrab, AResponseFromAnotherConnectionIsNotTaken) {
  tool("grim", "exit 1");
  portal_->answer({.code = 0, .uri = "", .silent = true});
  const auto forged = portal_image("forged.png");
  std::optional<std::expected<Grab, std::string>> shot;
  std::thread grabber([&] { shot = grab(kAgentSpec, 2s); });
  bool asked = quillory_testing::eventually([&] { return portal_->calls().size() == 1; });
  if (asked) {
    auto sent = portal_->forge_response(portal_->calls()[0].handle, "file://" + forged.string());
    EXPECT_TRUE(sent) << sent.error();
  }
  grabber.join();
  ASSERT_TRUE(asked);
  ASSERT_TRUE(shot && !*shot);
  EXPECT_EQ(shot->error(), kPortalTimedOut);
  EXPECT_TRUE(fs::exists(forged));
}

}  // namespace
}  // namespace quillory::process
