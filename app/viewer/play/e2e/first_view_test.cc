// The first remote view end to end: a host app engine streams its Xvfb
// screen, a viewer app engine in another network namespace plays it in the
// real renderer, and the test paints the host's screen and reads the colour
// back from the renderer's window on the viewer's Xvfb. The relay and the
// account server are the only doubles (first_view_test_support.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "app/viewer/play/e2e/first_view_test_support.h"
#include "testing/eventually.h"
#include "testing/procfs.h"

#include <X11/Xlib.h>  // last: its macros
#include "testing/x11.h"
#include "testing/x11_screen.h"

namespace quillory::play::first_view {
namespace {

using quillory_testing::eventually;
using quillory_testing::hex_colour;
using quillory_testing::near;
using quillory_testing::Rgb;

using quillory_testing::kTolerance;

// Where the colour is read: away from the centre, where the host's pointer
// sits and is drawn into the captured picture.
constexpr int kProbeX = 320, kProbeY = 200;

// The renderer processes among the viewer side's descendants.
std::vector<pid_t> renderers(pid_t side) {
  std::vector<pid_t> out;
  for (pid_t pid : quillory_testing::descendants(side)) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (comm >> name && name.starts_with("quillory-render") && quillory_testing::process_alive(pid)) out.push_back(pid);
  }
  return out;
}

std::int64_t steady_us(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// The host's frames sent with a newly grabbed picture: (grabbed, sent) in
// steady-clock microseconds, from its "libav host frame-times" lines.
std::vector<std::pair<std::int64_t, std::int64_t>> host_grabs(const std::string& log) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  static const std::regex line("libav host frame-times [0-9]+ ([0-9]+) [0-9]+ [0-9]+ ([0-9]+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    out.emplace_back(std::stoll((*it)[1]), std::stoll((*it)[2]));
  }
  return out;
}

class FirstView : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both sides log when each frame was grabbed, sent and drawn.
    ::setenv("QUILLORY_FRAME_TIMES", "1", 1);
    try {
      world_ = std::make_unique<World>();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    painter_ = XOpenDisplay(world_->host_x->display().c_str());
    ASSERT_NE(painter_, nullptr);
    screen_.emplace(world_->viewer_x->display());
    ASSERT_NE(screen_->display(), nullptr);
  }
  void TearDown() override {
    screen_.reset();
    if (painter_) XCloseDisplay(painter_);
  }

  // Paints the host's whole screen; the viewer's renderer window fills the
  // viewer's screen, so its centre shows the colour once the stream has it.
  void paint(const std::string& hex) { quillory_testing::fill_screen(painter_, std::stoul(hex.substr(2), nullptr, 16)); }
  ::testing::AssertionResult viewer_shows(const std::string& hex) {
    const Rgb want = hex_colour(hex);
    const Rgb got = screen_->wait_pixel(kProbeX, kProbeY, want, 20s, kTolerance);
    if (near(got, want, kTolerance)) return ::testing::AssertionSuccess();
    quillory_testing::Screen host(world_->host_x->display());
    return ::testing::AssertionFailure() << "viewer shows " << got << ", want " << want << "; the host shows "
                                         << host.pixel(kProbeX, kProbeY) << "\n--- viewer\n"
                                         << world_->viewer->log_tail() << "\n--- host\n"
                                         << world_->host->log_tail();
  }

  // Starts a play; its PlayInfo.
  nlohmann::json play(const std::string& target) {
    world_->viewer->send(play_line(target, world_->host_password()));
    auto line = world_->viewer->next("play-");
    if (!line || !line->starts_with("ok ")) {
      ADD_FAILURE() << "play: " << line.value_or("no answer") << "\n" << world_->viewer->log_tail();
      return nullptr;
    }
    return nlohmann::json::parse(line->substr(3));
  }

  std::unique_ptr<World> world_;
  Display* painter_ = nullptr;
  std::optional<quillory_testing::Screen> screen_;
};

TEST_F(FirstView, ByDeviceIdThenByAddressTheRendererShowsTheHostsScreenAndIsReused) {
  auto& viewer = *world_->viewer;
  paint("0x2060d0");

  // By device id: the relay double arranges the session.
  const auto first = play(world_->host_id);
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["id"], 0);
  EXPECT_TRUE(first["transport"] == "direct" || first["transport"] == "relay") << first;
  EXPECT_FALSE(first["local"]);
  EXPECT_TRUE(first["native"]);
  EXPECT_FALSE(first["embedded"]);
  EXPECT_NE(first["ws_port"], 0);
  EXPECT_EQ(first["ws_token"].get<std::string>().size(), 22u);
  EXPECT_NE(std::find(first["host_features"].begin(), first["host_features"].end(), "mos"), first["host_features"].end())
      << first;
  EXPECT_TRUE(world_->relay->wait_for([](const auto& seen) {
    return quillory_testing::relay::count(seen, quillory_testing::relay::Received::Kind::Connect) >= 1;
  }));
  const auto phase = viewer.next("event conn-phase ");
  ASSERT_TRUE(phase);
  EXPECT_EQ(nlohmann::json::parse(*phase)["target"], world_->host_id);
  ASSERT_EQ(viewer.next("event play-ready "), "0") << viewer.log_tail();
  EXPECT_TRUE(viewer_shows("0x2060d0"));
  paint("0xd07020");
  EXPECT_TRUE(viewer_shows("0xd07020"));
  const auto drawing = renderers(viewer.pid());
  ASSERT_EQ(drawing.size(), 1u);

  // Stopping parks the renderer.
  viewer.send("stop 0");
  ASSERT_EQ(viewer.next("stopped "), "0");
  viewer.send("resident");
  EXPECT_EQ(viewer.next("resident "), "1");
  EXPECT_EQ(renderers(viewer.pid()), drawing);

  // By direct address: the parked renderer takes the next play.
  paint("0x30c060");
  const auto second = play(std::string(kHostIp) + ":" + std::to_string(world_->host_port));
  ASSERT_TRUE(second.is_object());
  EXPECT_EQ(second["id"], 1);
  EXPECT_EQ(second["transport"], "direct");
  EXPECT_FALSE(second["local"]) << "not a loopback peer";
  EXPECT_TRUE(second["native"]);
  ASSERT_EQ(viewer.next("event play-ready "), "1") << viewer.log_tail();
  EXPECT_TRUE(viewer_shows("0x30c060"));
  viewer.send("resident");
  EXPECT_EQ(viewer.next("resident "), "0");
  EXPECT_EQ(renderers(viewer.pid()), drawing) << "the same renderer process";
  viewer.send("stop 1");
  EXPECT_EQ(viewer.next("stopped "), "1");
}

// A still host screen costs the wire next to nothing: the host sends its
// picture again only once a second (a frame of a few dozen bytes), where a
// grab every frame interval would send about 600 frames in the 10 s. A
// change then goes out at once: no picture is grabbed on a clock while the
// screen is still, so the grab that follows the paint is the paint's own
// (the stream's rate is a ceiling, not a clock to wait for), and the viewer
// shows what that grab took. How long each step took is printed; the
// figures themselves belong to the whole-system benchmark, which measures
// them against other pairs on the same machine.
TEST_F(FirstView, AStillScreenSendsNearlyNothingAndAChangeIsGrabbedWhenItIsPainted) {
  auto& viewer = *world_->viewer;
  paint("0x2060d0");
  const auto info = play(world_->host_id);
  ASSERT_TRUE(info.is_object());
  ASSERT_EQ(viewer.next("event play-ready "), "0") << viewer.log_tail();
  ASSERT_TRUE(viewer_shows("0x2060d0"));
  std::smatch m;
  const std::string host_log = world_->host->log();
  ASSERT_TRUE(std::regex_search(host_log, m, std::regex("libav host encode running [^\\n]* fps=([0-9]+)")))
      << world_->host->log_tail();
  const int fps = std::stoi(m[1]);
  ASSERT_TRUE(host_log.find("libav host: the screen is grabbed when it changes") != std::string::npos);
  // Past the first picture, its settling frames and the viewer's first rate steps.
  std::this_thread::sleep_for(3s);

  // A still screen for 10 s: what reaches the viewer's side of the wire,
  // video and everything else of the session and the relay.
  const World::Received before = world_->viewer_received();
  const std::size_t grabs_before = host_grabs(world_->host->log()).size();
  std::this_thread::sleep_for(10s);
  const World::Received after = world_->viewer_received();
  const auto packets = after.packets - before.packets, bytes = after.bytes - before.bytes;
  std::printf("still screen for 10 s at %d fps: %llu packets, %llu bytes reached the viewer\n", fps,
              static_cast<unsigned long long>(packets), static_cast<unsigned long long>(bytes));
  EXPECT_EQ(host_grabs(world_->host->log()).size(), grabs_before) << "no new picture was grabbed";
  // Ten repeats, the pings and their answers, the viewer's statistics and the
  // relay's keep-alives fit in this with room to spare.
  EXPECT_LT(packets, 120u);
  EXPECT_LT(bytes, 24'000u);

  // A change: the host's next grab is the paint's, and it reaches the viewer.
  const std::size_t grabs_still = host_grabs(world_->host->log()).size();
  const auto painted = std::chrono::steady_clock::now();
  paint("0xd07020");
  ASSERT_TRUE(viewer_shows("0xd07020"));
  const auto shown = std::chrono::steady_clock::now();
  // The host writes a frame's times once it is sent, so the line can reach
  // its log after the viewer has drawn the frame.
  ASSERT_TRUE(eventually([&] { return host_grabs(world_->host->log()).size() > grabs_still; }))
      << "the change was grabbed";
  const auto grabs = host_grabs(world_->host->log());
  const auto first = grabs.begin() + static_cast<std::ptrdiff_t>(grabs_still);
  EXPECT_GE(first->first, steady_us(painted)) << "nothing was grabbed between the still screen and the paint";
  EXPECT_LE(first->first, steady_us(shown)) << "the viewer showed what the grab after the paint took";
  const double waited_ms = static_cast<double>(first->first - steady_us(painted)) / 1000.0;
  const double interval_ms = 1000.0 / fps;
  std::printf("change: grabbed %.1f ms after the paint (one frame interval %.1f ms), sent %.1f ms after the grab, "
              "on the viewer's screen %.1f ms after the paint\n",
              waited_ms, interval_ms, static_cast<double>(first->second - first->first) / 1000.0,
              std::chrono::duration<double, std::milli>(shown - painted).count());
  viewer.send("stop 0");
  EXPECT_EQ(viewer.next("stopped "), "0");
}

}  // namespace
}  // namespace quillory::play::first_view
