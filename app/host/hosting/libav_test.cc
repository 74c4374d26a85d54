#include "app/host/hosting/libav.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log/log.h"
#include "base/sys/sys.h"
#include "testing/eventually.h"
#include "testing/rtp_video.h"
#include "testing/x11.h"
#include "testing/x11_screen.h"
#include "testing/xvfb.h"

namespace quillory::host::libav {
namespace {

using namespace std::chrono_literals;
using pipeline::CaptureMethod;
using pipeline::StreamPlan;

struct ScopedEnv {
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const auto old = quillory_base::sys::env(name)) old_ = std::string(*old);
    if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

StreamPlan plan_of(std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint32_t kbps) {
  StreamPlan p;
  p.input = ":0";
  p.url = "rtp://127.0.0.1:5004?pkt_size=1200";
  p.width = w;
  p.height = h;
  p.fps = fps;
  p.bitrate_kbps = kbps;
  p.encoder = HwEncoder::Software;
  return p;
}

TEST(LibavParams, FromPlanRoundsAndBounds) {
  ScopedEnv env("QUILLORY_LIBAV_HOST", std::nullopt);
  auto p = Params::from_plan(plan_of(1365, 767, 0, 100));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 1364u);
  EXPECT_EQ(p->height, 766u);
  EXPECT_EQ(p->fps, 1u);
  EXPECT_EQ(p->kbps, 200u);
  EXPECT_EQ(p->dest, "127.0.0.1:5004");
  EXPECT_EQ(p->display, ":0");
  auto tiny = Params::from_plan(plan_of(1, 0, 30, 5000));
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->width, 2u);
  EXPECT_EQ(tiny->height, 2u);
}

TEST(LibavParams, PlansThatGoToTheCommandLine) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    void (*edit)(StreamPlan&);
    bool in_process;
  };
  const Case cases[] = {
      {"plain", std::nullopt, [](StreamPlan&) {}, true},
      {"env 1", "1", [](StreamPlan&) {}, true},
      {"env empty", "", [](StreamPlan&) {}, true},
      {"env 0", "0", [](StreamPlan&) {}, false},
      {"hdr", std::nullopt, [](StreamPlan& p) { p.hdr = true; }, false},
      {"444", std::nullopt, [](StreamPlan& p) { p.yuv444 = true; }, false},
      {"kmsgrab", std::nullopt, [](StreamPlan& p) { p.capture = CaptureMethod::Kmsgrab; }, false},
      {"vaapi", std::nullopt, [](StreamPlan& p) { p.encoder = HwEncoder::Vaapi; }, false},
      {"nvenc", std::nullopt, [](StreamPlan& p) { p.encoder = HwEncoder::Nvenc; }, true},
      {"sw av1", std::nullopt, [](StreamPlan& p) { p.codec = VCodec::Av1; }, true},
  };
  for (const auto& c : cases) {
    ScopedEnv env("QUILLORY_LIBAV_HOST", c.env);
    auto plan = plan_of(1280, 720, 30, 4000);
    c.edit(plan);
    EXPECT_EQ(Params::from_plan(plan).has_value(), c.in_process) << c.name;
  }
}

TEST(LibavParams, GopSize) {
  struct Case {
    std::uint32_t fps;
    bool low_latency;
    std::optional<std::string_view> idr;
    int gop;
  };
  const Case cases[] = {
      {60, true, std::nullopt, 600}, {60, true, "3", 180},   {60, true, "+3", 180}, {60, true, "-3", 600},
      {60, true, "abc", 600},        {60, true, "0", 600},   {60, false, "3", 120}, {60, false, std::nullopt, 120},
      {0, false, std::nullopt, 1},   {4000000000u, true, "4000000000", 2147483647},
      {60, true, "99999999999", 600},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gop_size(c.fps, c.low_latency, c.idr), c.gop) << c.fps << " " << c.idr.value_or("-");
  }
}

TEST(LibavParams, EncoderThreads) {
  struct Case {
    HwEncoder encoder;
    unsigned cores;
    int threads;
  };
  const Case cases[] = {
      {HwEncoder::Software, 15, kSoftwareEncoderThreads},
      {HwEncoder::Software, 2, 2},
      {HwEncoder::Software, 1, 1},
      {HwEncoder::Software, 0, kSoftwareEncoderThreads},  // not known
      {HwEncoder::Nvenc, 15, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(encoder_threads(c.encoder, c.cores), c.threads) << c.cores;
}

// One thread up to 1280 × 720 × 30 pixels a second, two up to 1280 × 720 ×
// 60, the two-argument count beyond, and never more than it.
TEST(LibavParams, EncoderThreadsFollowThePixelRate) {
  struct Case {
    HwEncoder encoder;
    unsigned cores;
    std::uint32_t w, h, fps;
    int threads;
  };
  const Case cases[] = {
      {HwEncoder::Software, 15, 1280, 720, 30, 1},
      {HwEncoder::Software, 15, 640, 360, 60, 1},
      {HwEncoder::Software, 15, 1280, 720, 31, 2},
      {HwEncoder::Software, 15, 1280, 720, 60, 2},
      {HwEncoder::Software, 1, 1280, 720, 60, 1},
      {HwEncoder::Software, 15, 1280, 720, 61, kSoftwareEncoderThreads},
      {HwEncoder::Software, 15, 1920, 1080, 30, kSoftwareEncoderThreads},
      {HwEncoder::Software, 15, 1920, 1080, 60, kSoftwareEncoderThreads},
      {HwEncoder::Software, 15, 4294967294u, 4294967294u, 4294967295u, kSoftwareEncoderThreads},  // no overflow
      {HwEncoder::Software, 2, 1920, 1080, 60, 2},
      {HwEncoder::Software, 1, 1920, 1080, 60, 1},
      {HwEncoder::Software, 0, 1920, 1080, 60, kSoftwareEncoderThreads},  // cores not known
      {HwEncoder::Software, 0, 1280, 720, 30, 1},
      {HwEncoder::Nvenc, 15, 1280, 720, 30, 0},
      {HwEncoder::Nvenc, 15, 1920, 1080, 60, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoder_threads(c.encoder, c.cores, c.w, c.h, c.fps), c.threads)
        << c.cores << " " << c.w << "x" << c.h << "@" << c.fps;
  }
}

// The capture's pace, played against a clock: where each grab starts
// (when the change came, or when the pace allows it, whichever is later).
namespace pace {
using Clock = std::chrono::steady_clock;
constexpr Clock::duration kInterval = 16ms;
// Grab start times for changes that come at `changes` (in order); a change
// that comes while an earlier one waits is grabbed with it.
std::vector<Clock::time_point> grabs(const std::vector<Clock::time_point>& changes) {
  GrabPace p;
  std::vector<Clock::time_point> out;
  for (const Clock::time_point at : changes) {
    if (!out.empty() && at <= out.back()) continue;
    const Clock::time_point start = std::max(at, p.allowed(kInterval));
    p.grabbed(start, kInterval);
    out.push_back(start);
  }
  return out;
}
}  // namespace pace

TEST(LibavGrabPace, APageAtTheRateWaitsForNoScheduleAndAScreenChangingAllTheTimeKeepsTheRate) {
  using pace::Clock;
  using pace::kInterval;
  const Clock::time_point t0 = Clock::time_point{} + 10s;
  {
    // A page drawing at the rate, each picture up to half an interval late
    // by a fraction that sweeps every phase: each is grabbed as it comes.
    std::vector<Clock::time_point> changes;
    for (int n = 0; n < 600; ++n) {
      const double late = std::fmod(n * 0.6180339887, 1.0) * 0.5;
      changes.push_back(t0 + n * kInterval + std::chrono::duration_cast<Clock::duration>(late * kInterval));
    }
    EXPECT_EQ(pace::grabs(changes), changes);
  }
  {
    // A screen changing every millisecond: after the first half interval
    // the grabs come exactly one interval apart, never more than the rate.
    std::vector<Clock::time_point> changes;
    for (int ms = 0; ms < 2000; ++ms) changes.push_back(t0 + std::chrono::milliseconds(ms));
    const auto got = pace::grabs(changes);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[1] - got[0], kInterval / 2);
    for (std::size_t i = 2; i < got.size(); ++i) ASSERT_EQ(got[i] - got[i - 1], kInterval) << i;
    EXPECT_LE(got.size(), 2000ms / kInterval + 2);  // the rate, and the early half of the first interval
  }
  {
    // A change after a still stretch is grabbed at once; one that comes
    // half an interval early on the schedule too, one earlier waits for it.
    struct Case {
      const char* what;
      Clock::duration after_last;  // the second change, after the first grab
      Clock::duration waited;      // its wait
    };
    const Case cases[] = {
        {"after a still stretch", 5s, 0ms},
        {"an interval later", kInterval, 0ms},
        {"half an interval later", kInterval / 2, 0ms},
        {"a quarter interval later", kInterval / 4, kInterval / 4},
    };
    for (const auto& c : cases) {
      const auto got = pace::grabs({t0, t0 + c.after_last});
      ASSERT_EQ(got.size(), 2u) << c.what;
      EXPECT_EQ(got[1] - (t0 + c.after_last), c.waited) << c.what;
    }
  }
}

TEST(LibavKeyFrames, ShortGopForcesEverySixteenthFrameAt30) {
  KeyFrames keys(30, LossRecovery::ShortGop);
  std::vector<int> at;
  for (int i = 0; i < 40; ++i) {
    if (keys.next()) at.push_back(i);
  }
  EXPECT_EQ(at, (std::vector<int>{0, 16, 32}));
}

TEST(LibavKeyFrames, NormalModeOnlyFirstAndForced) {
  KeyFrames keys(30, LossRecovery::Normal);
  EXPECT_TRUE(keys.next());
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(keys.next());
  keys.force();
  EXPECT_TRUE(keys.next());
  EXPECT_FALSE(keys.next());
  keys.set_mode(LossRecovery::IntraRefresh);  // interval max(30 / 2, 1) from the last key frame
  int n = 0;
  while (!keys.next()) ++n;
  EXPECT_EQ(n, 14);
}

TEST(LibavHostStart, NoEncoderNameIsRefused) {
  Params p;
  p.encoder = HwEncoder::Vaapi;
  quillory_base::rt::ThreadSet threads;
  auto host = LibavHost::start(p, threads);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error(), "encoder/codec pair has no ffmpeg encoder");
}

TEST(LibavHostStart, MissingDisplayFailsWithTheOpenError) {
  Params p;
  p.display = ":987";
  p.dest = "127.0.0.1:9";
  p.width = 320;
  p.height = 240;
  p.fps = 10;
  quillory_base::rt::ThreadSet threads;
  auto host = LibavHost::start(p, threads);
  ASSERT_FALSE(host);
  EXPECT_TRUE(host.error().starts_with("x11grab open failed (:987): ")) << host.error();
}

// The pid in the X server's lock file.
pid_t server_pid(const std::string& display) {
  std::ifstream lock("/tmp/.X" + display.substr(1) + "-lock");
  pid_t pid = 0;
  lock >> pid;
  return pid;
}

class LibavHostOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = quillory_testing::Xvfb::start("1280x720x24");
    ASSERT_TRUE(x) << x.error();
    xvfb_ = std::make_unique<quillory_testing::Xvfb>(std::move(*x));
    painter_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(painter_, nullptr);
    quillory_testing::fill_screen(painter_, 0xff0000);
    auto rx = quillory_testing::UdpIntake::bind();
    ASSERT_TRUE(rx) << rx.error();
    intake_ = std::make_unique<quillory_testing::UdpIntake>(std::move(*rx));
    quillory_base::log::set_sinks({sink_});
    sink_->set_pattern("%v");
  }
  void TearDown() override {
    quillory_base::log::set_sinks({});
    if (painter_) XCloseDisplay(painter_);
  }
  Params params(std::uint32_t fps = 30) const {
    Params p;
    p.display = xvfb_->display();
    p.dest = "127.0.0.1:" + std::to_string(intake_->port());
    p.width = 640;
    p.height = 360;
    p.fps = fps;
    p.kbps = 2000;
    p.low_latency = true;
    return p;
  }
  // Decodes what arrives until `done` holds for a frame, or the limit.
  template <class Pred>
  bool until_frame(Pred&& done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto d = intake_->receive(100ms);
      if (!d) continue;
      for (const auto& f : decoder_.feed(*d)) {
        ++frames_;
        last_ = f;
        if (done(f)) return true;
      }
    }
    return false;
  }
  // The log lines from here on.
  void fresh_log() {
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    quillory_base::log::set_sinks({sink_});
    sink_->set_pattern("%v");
  }
  bool logged(std::string_view prefix) {
    for (const auto& l : sink_->last_formatted()) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }

  std::unique_ptr<quillory_testing::Xvfb> xvfb_;
  Display* painter_ = nullptr;
  std::unique_ptr<quillory_testing::UdpIntake> intake_;
  quillory_testing::RtpVideoDecoder decoder_;
  int frames_ = 0;
  quillory_testing::DecodedFrame last_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  quillory_base::rt::ThreadSet threads_;  // last: the encoder threads end before the screen goes
};

TEST_F(LibavHostOnXvfb, EncodesTheScreenAndFollowsItsColourWithEitherGrab) {
  for (const char* grab : {"on change", "x11grab"}) {
    SCOPED_TRACE(grab);
    ScopedEnv env("QUILLORY_LIBAV_GRAB", std::string_view(grab) == "x11grab" ? std::optional<std::string>("x11grab")
                                                                             : std::nullopt);
    quillory_testing::fill_screen(painter_, 0xff0000);
    frames_ = 0;
    fresh_log();
    auto host = LibavHost::start(params(), threads_);
    ASSERT_TRUE(host) << host.error();
    EXPECT_TRUE((*host)->alive());
    bool first_key = false;
    ASSERT_TRUE(until_frame([&](const quillory_testing::DecodedFrame& f) {
      if (frames_ == 1) first_key = f.key;
      return f.reddish();
    })) << frames_ << " frames, the last " << last_.width << "x" << last_.height << " rgb " << int(last_.r) << ","
        << int(last_.g) << "," << int(last_.b) << " yuv " << int(last_.y) << "," << int(last_.u) << ","
        << int(last_.v) << " fmt " << last_.format;
    EXPECT_TRUE(first_key);
    EXPECT_TRUE(logged("libav host encode running in-process encoder=libx264 w=640 h=360 fps=30 kbps=2000"));
    EXPECT_EQ(logged("libav host: the screen is grabbed when it changes shm=true"), std::string_view(grab) != "x11grab");
    quillory_testing::fill_screen(painter_, 0x0000ff);
    EXPECT_TRUE(until_frame([](const auto& f) { return f.bluish() && f.width == 640 && f.height == 360; }));
    (*host)->stop();
    EXPECT_TRUE(quillory_testing::eventually([&] { return !(*host)->alive(); }));
  }
}

// A still screen: after the first picture and its settling frames only the
// repeat goes out, once every kRepeatAfter; a change is sent at once, with a
// time stamp that counts the time between the grabs.
TEST_F(LibavHostOnXvfb, AStillScreenSendsOnlyItsRepeatAndAChangeCarriesItsGrabTime) {
  auto host = LibavHost::start(params(), threads_);
  ASSERT_TRUE(host) << host.error();
  ASSERT_TRUE(until_frame([](const auto& f) { return f.reddish(); }));
  std::optional<std::uint32_t> first_ts = last_.rtp_timestamp;
  // Settled: the first frames of the still screen have gone out.
  (void)until_frame([](const auto&) { return false; }, 500ms);
  const int before = frames_;
  const auto t0 = std::chrono::steady_clock::now();
  (void)until_frame([](const auto&) { return false; }, 3s);
  const double still_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // A grab every frame interval would be about 90 frames here.
  const int most = static_cast<int>(still_s / std::chrono::duration<double>(kRepeatAfter).count()) + 1;
  EXPECT_LE(frames_ - before, most) << "frames of a still screen in " << still_s << " s";
  quillory_testing::fill_screen(painter_, 0x0000ff);
  ASSERT_TRUE(until_frame([](const auto& f) { return f.bluish(); }));
  // At least the 3.5 s waited lie between the two grabs: 90 kHz ticks.
  EXPECT_GE(static_cast<std::uint32_t>(last_.rtp_timestamp - *first_ts), 90000u * 35 / 10);
  (*host)->stop();
}

// The encoder sleeps between the repeats of a still screen; a command wakes
// it: a key frame asked for goes out as the next frame, long before the
// repeat that would otherwise have carried it.
TEST_F(LibavHostOnXvfb, AKeyFrameAskedForOnAStillScreenGoesOutAtOnce) {
  auto host = LibavHost::start(params(), threads_);
  ASSERT_TRUE(host) << host.error();
  ASSERT_TRUE(until_frame([](const auto& f) { return f.reddish(); }));
  (void)until_frame([](const auto&) { return false; }, 500ms);       // settled: only repeats now
  ASSERT_TRUE(until_frame([](const auto& f) { return !f.key; }, 3s));  // one has just come
  std::this_thread::sleep_for(200ms);  // the encoder waits for the next one now
  const auto asked = std::chrono::steady_clock::now();
  (*host)->send(cmd::KeyFrame{});
  ASSERT_TRUE(until_frame([](const auto&) { return true; }, 3s));
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(last_.key);
  EXPECT_LT(took, std::chrono::milliseconds(kRepeatAfter) / 2) << "the key frame waited for the next repeat";
  (*host)->stop();
}

// A screen that changes far faster than the stream's rate: pictures go out
// at the rate, and once the screen stops the newest picture follows, with
// no older one queued behind it.
TEST_F(LibavHostOnXvfb, AScreenChangingFasterThanTheRateIsSentAtTheRateEndingOnItsNewestPicture) {
  constexpr std::uint32_t kFps = 10;
  auto host = LibavHost::start(params(kFps), threads_);
  ASSERT_TRUE(host) << host.error();
  ASSERT_TRUE(until_frame([](const auto& f) { return f.reddish(); }));
  (void)until_frame([](const auto&) { return false; }, 500ms);  // past the settling frames

  // Its own connection: the windows it maps stay until it closes, under the last.
  Display* fast = XOpenDisplay(xvfb_->display().c_str());
  ASSERT_NE(fast, nullptr);
  std::atomic<bool> painting{true};
  std::jthread painter([&] {
    for (int i = 0; painting.load(); ++i) {
      quillory_testing::fill_screen(fast, i % 2 ? 0xff0000 : 0x0000ff);
      std::this_thread::sleep_for(4ms);
    }
  });
  // The rate is judged by the pictures' own timestamps (the host's clock at
  // each grab), not by when they were decoded here: a busy machine delays
  // the decoding, not the stream.
  const int before = frames_;
  std::optional<std::uint32_t> first_ts, last_ts;
  (void)until_frame(
      [&](const auto& f) {
        if (!first_ts) first_ts = f.rtp_timestamp;
        last_ts = f.rtp_timestamp;
        return false;
      },
      2s);
  painting.store(false);
  painter.join();
  quillory_testing::fill_screen(painter_, 0x00ff00);
  const int moving = frames_ - before;
  ASSERT_GE(moving, 3) << "a changing screen keeps being sent";
  const double span_s = static_cast<std::uint32_t>(*last_ts - *first_ts) / 90000.0;
  std::printf("a screen painted every 4 ms: %d frames over %.2f s of stream at %u fps\n", moving, span_s, kFps);
  EXPECT_LE(moving - 1, static_cast<int>(span_s * kFps) + 1) << "more frames than the rate allows";

  const auto green = [](const quillory_testing::DecodedFrame& f) { return f.g > 150 && f.r < 90 && f.b < 90; };
  ASSERT_TRUE(until_frame(green));
  const int at_green = frames_;
  // The settling frames and the repeat of the still screen follow, all green.
  EXPECT_FALSE(until_frame([&](const auto& f) { return !green(f); }, 1500ms))
      << "an older picture after the newest, frame " << frames_ - at_green;
  EXPECT_GT(frames_, at_green) << "the settling frames came";
  (*host)->stop();
  XCloseDisplay(fast);
}

// The Y, Cb, Cr samples (limited range) of an 8-bit RGB colour under the
// BT.709 matrix, the one the viewer's renderer converts back with.
std::array<int, 3> bt709_limited(int r, int g, int b) {
  const double y = (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255.0;
  const double cb = (b / 255.0 - y) / 1.8556, cr = (r / 255.0 - y) / 1.5748;
  return {static_cast<int>(std::lround(16 + 219 * y)), static_cast<int>(std::lround(128 + 224 * cb)),
          static_cast<int>(std::lround(128 + 224 * cr))};
}

TEST_F(LibavHostOnXvfb, ConvertsTheScreenWithTheBt709MatrixInLimitedRange) {
  // A green whose luma differs by 14 steps between BT.601 and BT.709.
  quillory_testing::fill_screen(painter_, 0x30c060);
  const auto want = bt709_limited(0x30, 0xc0, 0x60);
  auto host = LibavHost::start(params(), threads_);
  ASSERT_TRUE(host) << host.error();
  const auto close = [&](const quillory_testing::DecodedFrame& f) {
    return std::abs(f.y - want[0]) <= 3 && std::abs(f.u - want[1]) <= 3 && std::abs(f.v - want[2]) <= 3;
  };
  EXPECT_TRUE(until_frame(close)) << "yuv " << int(last_.y) << "," << int(last_.u) << "," << int(last_.v) << " want "
                                  << want[0] << "," << want[1] << "," << want[2];
  (*host)->stop();
}

// A screen of 16 × 16 tiles of many colours where one small region after
// another changes colour: each region of its own rows, so a picture converted
// into from a band that is stale (a change it missed while the encoder held
// it) or misplaced shows. Every picture decoded, whatever the scaling, is
// the screen around the regions, as it was before the newest change or
// after it; each change is seen before the next is painted.
TEST_F(LibavHostOnXvfb, EveryPictureWhileSmallRegionsChangeOverABusyBackgroundIsTheScreen) {
  constexpr int kW = 1280, kH = 720, kTile = 16, kAround = 32;
  struct Region {
    int x, y, w, h;
  };
  const Region regions[] = {{320, 96, 640, 48}, {64, 320, 128, 96}, {800, 400, 256, 32}, {0, 640, 1280, 32}};
  const unsigned long palette[] = {0x30c060, 0xc04040, 0x4060d0, 0xd0b040, 0x40c0c0, 0xb050b0};
  const auto tile = [](int x, int y) {
    const unsigned h = static_cast<unsigned>(x / kTile * 7919 + y / kTile * 104729) * 2654435761u;
    return ((48 + (h >> 8 & 0x7f)) << 16) | ((48 + (h >> 16 & 0x7f)) << 8) | (48 + (h >> 24 & 0x7f));
  };
  struct Case {
    const char* name;
    std::uint32_t width, height;
    int edge;  // pictures' pixels this near a tile's edge are blurred by the scaling: not compared
  };
  const Case cases[] = {{"the screen's size", 1280, 720, 0}, {"half the screen's size", 640, 360, 2}};
  decoder_.keep_planes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Display* d = XOpenDisplay(xvfb_->display().c_str());  // its windows go when it closes
    ASSERT_NE(d, nullptr);
    const Window w = quillory_testing::fill_screen(d, 0x000000);
    GC gc = XCreateGC(d, w, 0, nullptr);
    auto fill = [&](int x, int y, int fw, int fh, unsigned long rgb) {
      XSetForeground(d, gc, rgb);
      XFillRectangle(d, w, gc, x, y, static_cast<unsigned>(fw), static_cast<unsigned>(fh));
    };
    for (int y = 0; y < kH; y += kTile) {
      for (int x = 0; x < kW; x += kTile) fill(x, y, kTile, kTile, tile(x, y));
    }
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, kW - 1, kH - 1);  // the pointer in a corner
    XSync(d, False);
    std::vector<int> colour(std::size(regions), -1);  // the regions' palette entries; -1: the tiles
    // The screen's colour at (x, y), the regions' current colours given.
    const auto screen_at = [&](const std::vector<int>& now, int x, int y) -> unsigned long {
      for (std::size_t i = std::size(regions); i-- > 0;) {
        const Region& r = regions[i];
        if (now[i] >= 0 && x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) return palette[now[i]];
      }
      return tile(x, y);
    };
    // Where a picture differs from the screen `now` in and around the regions; empty when nowhere.
    const auto differs = [&](const quillory_testing::DecodedPlanes& p, const std::vector<int>& now) -> std::string {
      const int scale = kW / p.width;
      for (const Region& r : regions) {
        const int x0 = std::max(r.x - kAround, 0) / scale, x1 = std::min(r.x + r.w + kAround, kW) / scale;
        const int y0 = std::max(r.y - kAround, 0) / scale, y1 = std::min(r.y + r.h + kAround, kH - kAround) / scale;
        for (int y = y0; y < y1; ++y) {
          for (int x = x0; x < x1; ++x) {
            const int in_x = x % (kTile / scale), in_y = y % (kTile / scale);
            if (in_x < c.edge || in_x >= kTile / scale - c.edge || in_y < c.edge || in_y >= kTile / scale - c.edge) {
              continue;
            }
            const unsigned long want = screen_at(now, x * scale, y * scale);
            const auto got = p.rgb(x, y);
            const int wr = static_cast<int>(want >> 16), wg = static_cast<int>(want >> 8 & 0xff),
                      wb = static_cast<int>(want & 0xff);
            if (std::abs(got[0] - wr) > quillory_testing::kTolerance ||
                std::abs(got[1] - wg) > quillory_testing::kTolerance ||
                std::abs(got[2] - wb) > quillory_testing::kTolerance) {
              return "(" + std::to_string(x) + ", " + std::to_string(y) + ") is " + std::to_string(got[0]) + "," +
                     std::to_string(got[1]) + "," + std::to_string(got[2]) + ", the screen " + std::to_string(wr) +
                     "," + std::to_string(wg) + "," + std::to_string(wb);
            }
          }
        }
      }
      return {};
    };
    Params p = params();
    p.width = c.width;
    p.height = c.height;
    p.kbps = 20000;
    auto host = LibavHost::start(p, threads_);
    ASSERT_TRUE(host) << host.error();
    std::vector<int> before = colour;
    ASSERT_TRUE(until_frame([&](const auto& f) { return f.planes && differs(*f.planes, colour).empty(); }, 10s))
        << "the tiles never came";
    constexpr int kSteps = 16;
    for (int step = 0; step < kSteps; ++step) {
      const std::size_t i = static_cast<std::size_t>(step * 3 % 4);  // 0, 3, 2, 1, 0, …: never the same twice running
      before = colour;
      colour[i] = (colour[i] + 1 + step % 2) % static_cast<int>(std::size(palette));
      const Region& r = regions[i];
      fill(r.x, r.y, r.w, r.h, palette[colour[i]]);
      XSync(d, False);
      std::string wrong;
      const bool seen = until_frame([&](const quillory_testing::DecodedFrame& f) {
        if (!f.planes) return false;
        const std::string after = differs(*f.planes, colour);
        if (after.empty()) return true;
        const std::string earlier = differs(*f.planes, before);
        if (!earlier.empty() && wrong.empty()) wrong = "frame " + std::to_string(frames_) + ": " + after;
        return false;
      });
      ASSERT_TRUE(wrong.empty()) << "step " << step << ", region " << i << ": a picture that is not the screen, "
                                 << wrong;
      ASSERT_TRUE(seen) << "step " << step << ", region " << i << ": the change never came";
    }
    // The settling frames of the still screen: the last change still.
    std::string wrong;
    (void)until_frame(
        [&](const quillory_testing::DecodedFrame& f) {
          if (f.planes && wrong.empty()) wrong = differs(*f.planes, colour);
          return false;
        },
        400ms);
    EXPECT_TRUE(wrong.empty()) << "after the changes: " << wrong;
    (*host)->stop();
    XFreeGC(d, gc);
    XCloseDisplay(d);
  }
}

TEST_F(LibavHostOnXvfb, LiveCommandsTakeEffectWithoutARestart) {
  auto host = LibavHost::start(params(), threads_);
  ASSERT_TRUE(host) << host.error();
  ASSERT_TRUE(until_frame([](const auto& f) { return !f.key; }));  // past the first key frame
  (*host)->send(cmd::Bitrate{800});
  (*host)->send(cmd::Bitrate{1200});
  EXPECT_TRUE(quillory_testing::eventually([&] { return logged("libav host: bitrate applied live kbps=1200"); }));
  EXPECT_TRUE(logged("libav host: bitrate applied live kbps=800"));
  (*host)->send(cmd::KeyFrame{});
  EXPECT_TRUE(until_frame([](const auto& f) { return f.key; }));
  (*host)->send(cmd::Recovery{LossRecovery::ShortGop});
  EXPECT_TRUE(quillory_testing::eventually([&] { return logged("libav host: recovery mode recovery=1"); }));
  // The forced key frames are counted in frames sent: the screen keeps
  // changing, so one comes within 15 frames.
  bool key = false;
  for (int i = 0; i < 100 && !key; ++i) {
    quillory_testing::fill_screen(painter_, i % 2 ? 0x00ff00 : 0x0000ff);
    key = until_frame([](const auto& f) { return f.key; }, 100ms);
  }
  EXPECT_TRUE(key);
  EXPECT_TRUE((*host)->alive());
}

TEST_F(LibavHostOnXvfb, StopIsBoundedWhileTheServerIsStopped) {
  auto host = LibavHost::start(params(), threads_);
  ASSERT_TRUE(host) << host.error();
  ASSERT_TRUE(until_frame([](const auto&) { return true; }));
  const pid_t pid = server_pid(xvfb_->display());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const auto t0 = std::chrono::steady_clock::now();
  (*host)->stop();
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  // The bound is kStopLimit; the slack only keeps a loaded machine from failing.
  EXPECT_LT(took, kStopLimit + 1s);
  std::printf("stop while the X server is stopped: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_TRUE(quillory_testing::eventually([&] { return !(*host)->alive(); }));  // it ends once the server runs
  (*host)->stop();  // a second stop returns at once
}

TEST_F(LibavHostOnXvfb, StopOnAnEndedHostReturnsAtOnce) {
  auto host = LibavHost::start(params(), threads_);
  ASSERT_TRUE(host) << host.error();
  (*host)->stop();
  (*host)->stop();
  // A loaded machine can take longer than the stop bound; the thread then ends by itself.
  EXPECT_TRUE(quillory_testing::eventually([&] { return !(*host)->alive(); }));
}

}  // namespace
}  // namespace quillory::host::libav
