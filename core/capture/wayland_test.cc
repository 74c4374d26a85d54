#include "core/capture/wayland.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "base/rt/clock.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/short_names.h"
#include "core/capture/internal/pipeline_capture.h"
#include "core/capture/screencast.h"
#include "core/pipeline/gst.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/pipewire.h"
#include "testing/rtp_video.h"
#include "testing/screencast_double.h"
#include "testing/xvfb.h"

namespace quillory_core::capture {
namespace {

using quillory_testing::eventually;
using quillory_testing::ScreencastDouble;
using quillory_testing::ScreencastScript;
using namespace std::chrono_literals;

constexpr int kScreenWidth = 320;
constexpr int kScreenHeight = 240;
// A desktop that sends few pictures, as one does while little changes.
constexpr int kSlowScreenFps = 2;

class WaylandCaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto b = quillory_testing::DbusSession::start();
    ASSERT_TRUE(b) << b.error();
    bus_ = new quillory_testing::DbusSession(std::move(*b));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    auto pw = quillory_testing::PipeWire::start();
    ASSERT_TRUE(pw) << pw.error();
    pw_ = pw->release();
    auto node = pw_->add_screen("test-screen", kScreenWidth, kScreenHeight);
    ASSERT_TRUE(node) << node.error();
    node_ = *node;
    auto slow = pw_->add_screen("slow-screen", kScreenWidth, kScreenHeight, kSlowScreenFps);
    ASSERT_TRUE(slow) << slow.error();
    slow_node_ = *slow;
    gst_init(nullptr, nullptr);
  }
  static void TearDownTestSuite() {
    delete pw_;
    delete bus_;
  }

  // A portal that shares the test screen over a fresh daemon connection.
  static ScreencastScript portal_script() {
    ScreencastScript s;
    s.mutter.present = false;
    s.portal.streams = {node_};
    s.portal.remote_fd = [] { return pw_->connect(); };
    return s;
  }

  static std::string x264() {
    return *pipeline::gst::encoder_fragment(pipeline::GstEncoder::X264, pipeline::VCodec::H264, 2000, 30);
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return runtime_.block_on(std::move(op));
  }

  static inline quillory_testing::DbusSession* bus_ = nullptr;
  static inline quillory_testing::PipeWire* pw_ = nullptr;
  static inline std::uint32_t node_ = 0;
  static inline std::uint32_t slow_node_ = 0;
  rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "wl"}};
};

boost::asio::awaitable<std::expected<Opened, std::string>> portal_then_close(std::optional<std::string> token,
                                                                             bool virtual_screen) {
  auto opened = co_await open_portal(std::move(token), virtual_screen);
  if (opened) {
    Source source = std::move(opened->source);
    co_await std::move(source).close();
    opened->source = Source::portal(PortalSession{}, -1);
  }
  co_return opened;
}

TEST_F(WaylandCaptureTest, VirtualScreenOnPortalWithoutVirtualTypesFailsBeforeAnySession) {
  auto script = portal_script();
  script.portal.available_types = 3;
  ScreencastDouble desk(script);
  auto opened = run(portal_then_close(std::nullopt, true));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "the ScreenCast portal of this desktop has no virtual screens");
  EXPECT_TRUE(desk.calls().empty());
}

TEST_F(WaylandCaptureTest, CancelledDialogFailsTheStartAndClosesTheSession) {
  auto script = portal_script();
  script.portal.start_response = 1;
  ScreencastDouble desk(script);
  auto started = run(capture::start({.host = "127.0.0.1", .encoder = x264(), .port = 9}));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "the screen sharing dialog was cancelled");
  ASSERT_TRUE(eventually([&] { return desk.count("Close") == 1; }));
  EXPECT_EQ(desk.calls(), (std::vector<std::string>{"CreateSession", "SelectSources", "Start", "Close"}));
}

TEST_F(WaylandCaptureTest, RestoreTokenIsReusedOnlyWhenTheLastStartGaveOne) {
  auto script = portal_script();
  script.portal.tokens = {"tok-1", std::nullopt};
  ScreencastDouble desk(script);

  auto first = run(portal_then_close(std::nullopt, false));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->restore_token, "tok-1");
  EXPECT_EQ(first->node_id, node_);
  auto second = run(portal_then_close(first->restore_token, false));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->restore_token, std::nullopt);
  auto third = run(portal_then_close(second->restore_token, false));
  ASSERT_TRUE(third) << third.error();

  const auto selects = desk.select_options();
  ASSERT_EQ(selects.size(), 3u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : selects[0]) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cursor_mode", "handle_token", "multiple", "persist_mode", "types"}));
  EXPECT_EQ(selects[0].at("types"), "3");
  EXPECT_EQ(selects[0].at("multiple"), "false");
  EXPECT_EQ(selects[0].at("cursor_mode"), "2");
  EXPECT_EQ(selects[0].at("persist_mode"), "1");
  EXPECT_EQ(selects[1].at("restore_token"), "'tok-1'");
  EXPECT_FALSE(selects[2].contains("restore_token"));
  EXPECT_EQ(desk.count("Close"), 3u);
}

TEST_F(WaylandCaptureTest, MutterStreamSignalTooLateFindsTheHandshakeFailedAndStopped) {
  ScreencastScript script;
  script.portal.present = false;
  ScreencastDouble desk(script);
  rt::ManualClock clock;
  auto task = rt::spawn(runtime_, open_mutter_virtual(clock), "mutter");
  ASSERT_TRUE(eventually([&] { return desk.count("Start") == 1; }));
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(6s);
  auto opened = task.block();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Mutter sent no PipeWire stream");
  ASSERT_TRUE(eventually([&] { return desk.count("Stop") == 1; }));
  desk.emit_stream_added(desk.mutter_stream_path(), node_);
  EXPECT_EQ(desk.calls(), (std::vector<std::string>{"CreateSession", "RecordVirtual", "Start", "Stop"}));
}

TEST_F(WaylandCaptureTest, MutterUsesOnlyTheFirstOfTwoStreamSignals) {
  ScreencastScript script;
  script.portal.present = false;
  script.mutter.stream_signals = {node_, node_ + 1000};
  ScreencastDouble desk(script);
  auto opened = run(open_mutter_virtual());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->node_id, node_);
  EXPECT_FALSE(opened->source.is_portal());
  run(std::move(opened->source).close());
  EXPECT_EQ(desk.count("Stop"), 1u);
}

boost::asio::awaitable<std::size_t> stream_and_stop(Started started, quillory_testing::UdpIntake& rx, int* width) {
  auto* cap = started.capture.get();
  EXPECT_TRUE(cap->set_bitrate(3000));
  EXPECT_TRUE(cap->request_keyframe());
  quillory_testing::RtpVideoDecoder dec;
  std::size_t frames = 0;
  auto receive = [&] {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (frames < 5 && std::chrono::steady_clock::now() < until) {
      auto got = rx.receive(500ms);
      if (!got) continue;
      for (const auto& f : dec.feed(*got)) {
        ++frames;
        *width = f.width;
      }
    }
  };
  co_await rt::spawn_blocking(std::move(receive));
  co_await std::move(*started.capture).stop();
  co_return frames;
}

TEST_F(WaylandCaptureTest, PortalCaptureStreamsRtpThatAViewerDecodes) {
  auto script = portal_script();
  script.portal.tokens = {"tok-a"};
  ScreencastDouble desk(script);
  auto rx = quillory_testing::UdpIntake::bind();
  ASSERT_TRUE(rx) << rx.error();
  auto started = run(capture::start({.host = "127.0.0.1", .encoder = x264(), .port = rx->port()}));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->restore_token, "tok-a");
  int width = 0;
  const std::size_t frames = run(stream_and_stop(std::move(*started), *rx, &width));
  EXPECT_GE(frames, 5u);
  EXPECT_EQ(width, kScreenWidth);
  EXPECT_EQ(desk.count("Close"), 1u);
  EXPECT_TRUE(eventually([&] { return pw_->video_readers() == 0; }));
}

// The pipeline encodes the pictures the screen-cast stream brings and no
// others: a desktop that sends two a second puts about two frames a second
// on the wire, not the encoder's 30.
TEST_F(WaylandCaptureTest, FramesFollowTheScreenCastsPicturesNotAClock) {
  auto script = portal_script();
  script.portal.streams = {slow_node_};
  ScreencastDouble desk(script);
  auto rx = quillory_testing::UdpIntake::bind();
  ASSERT_TRUE(rx) << rx.error();
  auto started = run(capture::start({.host = "127.0.0.1", .encoder = x264(), .port = rx->port()}));
  ASSERT_TRUE(started) << started.error();
  quillory_testing::RtpVideoDecoder dec;
  std::size_t frames = 0;
  bool first = false;
  auto until = std::chrono::steady_clock::now() + 20s;
  std::chrono::steady_clock::time_point counted_from;
  while (std::chrono::steady_clock::now() < until) {
    auto got = rx->receive(100ms);
    if (!got) continue;
    const auto decoded = dec.feed(*got);
    if (decoded.empty()) continue;
    if (!first) {  // counting starts with the first picture
      first = true;
      counted_from = std::chrono::steady_clock::now();
      until = counted_from + 3s;
      continue;
    }
    frames += decoded.size();
  }
  run(std::move(*started->capture).stop());
  ASSERT_TRUE(first) << "no picture came";
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - counted_from).count();
  std::printf("a screen-cast of %d pictures a second: %zu frames in %.1f s\n", kSlowScreenFps, frames, seconds);
  EXPECT_GE(frames, 2u);
  EXPECT_LE(frames, static_cast<std::size_t>(seconds * kSlowScreenFps) + 2);
}

TEST_F(WaylandCaptureTest, AbandonedStartWithTheDialogOpenClosesThePortalSession) {
  auto script = portal_script();
  script.portal.start_pending = true;
  ScreencastDouble desk(script);
  auto task = rt::spawn(runtime_, capture::start({.host = "127.0.0.1", .encoder = x264(), .port = 9}), "start");
  ASSERT_TRUE(eventually([&] { return desk.count("Start") == 1; }));
  task.cancel();
  ASSERT_TRUE(eventually([&] { return desk.count("Close") == 1; }));
  EXPECT_EQ(desk.calls(), (std::vector<std::string>{"CreateSession", "SelectSources", "Start", "Close"}));
}

TEST_F(WaylandCaptureTest, MutterVirtualScreenStreamsAndKeepsTheTokenGivenIn) {
  ScreencastScript script;
  script.portal.present = false;
  script.mutter.stream_signals = {node_};
  ScreencastDouble desk(script);
  auto rx = quillory_testing::UdpIntake::bind();
  ASSERT_TRUE(rx) << rx.error();
  auto started = run(capture::start({.restore_token = "kept",
                                     .host = "127.0.0.1",
                                     .encoder = x264(),
                                     .port = rx->port(),
                                     .virtual_size = std::pair{std::uint32_t(kScreenWidth), std::uint32_t(kScreenHeight)}}));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->restore_token, "kept");
  int width = 0;
  EXPECT_GE(run(stream_and_stop(std::move(*started), *rx, &width)), 5u);
  EXPECT_EQ(width, kScreenWidth);
  EXPECT_EQ(desk.calls(), (std::vector<std::string>{"CreateSession", "RecordVirtual", "Start", "Stop"}));
}

TEST_F(WaylandCaptureTest, EncoderWithoutTheVencNameRunsWithoutLiveControls) {
  ScreencastDouble desk(portal_script());
  auto logs = quillory_testing::capture_logs("quillory_core::capture");
  logs->take();
  auto rx = quillory_testing::UdpIntake::bind();
  ASSERT_TRUE(rx) << rx.error();
  const std::string fragment = "x264enc tune=zerolatency ! rtph264pay pt=96 mtu=1200";
  auto started = run(capture::start({.host = "127.0.0.1", .encoder = fragment, .port = rx->port()}));
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(started->capture->set_bitrate(1000));
  EXPECT_FALSE(started->capture->request_keyframe());
  started->capture->set_short_gop(true);
  EXPECT_THAT(logs->take(), ::testing::Contains(
                                "wayland pipeline has no `venc` element — live bitrate/keyframe controls disabled"));
  EXPECT_TRUE(rx->receive(5000ms).has_value());
  run(std::move(*started->capture).stop());
}

TEST_F(WaylandCaptureTest, DroppedOutsideTheRuntimeTheCaptureEndsWithoutClose) {
  ScreencastDouble desk(portal_script());
  auto rx = quillory_testing::UdpIntake::bind();
  ASSERT_TRUE(rx) << rx.error();
  auto started = run(capture::start({.host = "127.0.0.1", .encoder = x264(), .port = rx->port()}));
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(eventually([&] { return pw_->video_readers() == 1; }));
  started->capture.reset();  // on the test's own thread: no runtime here
  EXPECT_TRUE(eventually([&] { return pw_->video_readers() == 0; }));
  EXPECT_EQ(desk.count("Close"), 0u);
}

// An element with only a "bps" property, as some hardware encoders have.
struct BpsElement {
  GstElement parent;
  guint bps;
};
struct BpsElementClass {
  GstElementClass parent_class;
};
G_DEFINE_TYPE(BpsElement, bps_element, GST_TYPE_ELEMENT)
void bps_element_set(GObject* o, guint, const GValue* v, GParamSpec*) {
  reinterpret_cast<BpsElement*>(o)->bps = g_value_get_uint(v);
}
void bps_element_get(GObject* o, guint, GValue* v, GParamSpec*) {
  g_value_set_uint(v, reinterpret_cast<BpsElement*>(o)->bps);
}
void bps_element_class_init(BpsElementClass* klass) {
  auto* object = G_OBJECT_CLASS(klass);
  object->set_property = bps_element_set;
  object->get_property = bps_element_get;
  g_object_class_install_property(
      object, 1, g_param_spec_uint("bps", "bps", "bit/s", 0, G_MAXUINT, 0, G_PARAM_READWRITE));
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "bps", "Codec/Encoder/Video", "test", "test");
}
void bps_element_init(BpsElement* self) { self->bps = 0; }

TEST(WaylandBitrate, RaisesZeroAndSaturatesBitsPerSecond) {
  gst_init(nullptr, nullptr);
  struct Case {
    const char* property;
    std::uint32_t kbps;
    guint expected;
  };
  for (const Case& c : {Case{"bitrate", 0, 1}, Case{"bitrate", 4000, 4000}, Case{"bps", 5000000, 4294967295u},
                        Case{"bps", 4000, 4000000}}) {
    GstElement* e = std::string(c.property) == "bitrate"
                        ? gst_element_factory_make("x264enc", nullptr)
                        : GST_ELEMENT(g_object_new(bps_element_get_type(), nullptr));
    ASSERT_NE(e, nullptr);
    gst_object_ref_sink(e);
    EXPECT_TRUE(internal::set_encoder_bitrate(e, c.kbps)) << c.property;
    guint value = 0;
    g_object_get(e, c.property, &value, nullptr);
    EXPECT_EQ(value, c.expected) << c.property << " " << c.kbps;
    gst_object_unref(e);
  }
  GstElement* plain = gst_element_factory_make("identity", nullptr);
  gst_object_ref_sink(plain);
  EXPECT_FALSE(internal::set_encoder_bitrate(plain, 1000));
  EXPECT_FALSE(internal::set_encoder_bitrate(nullptr, 1000));
  gst_object_unref(plain);
}

GstPadProbeReturn count_key_requests(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event && GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM)
    static_cast<std::atomic<int>*>(data)->fetch_add(1);
  return GST_PAD_PROBE_OK;
}

TEST_F(WaylandCaptureTest, ShortGopKeyFramesStopOnceEndOfStreamIsSeen) {
  ScreencastDouble desk(portal_script());
  rt::ManualClock clock;
  auto rx = quillory_testing::UdpIntake::bind();
  ASSERT_TRUE(rx) << rx.error();
  auto started = run(internal::start({.host = "127.0.0.1", .encoder = x264(), .port = rx->port()}, clock));
  ASSERT_TRUE(started) << started.error();
  auto* cap = dynamic_cast<internal::PipelineCapture*>(started->capture.get());
  ASSERT_NE(cap, nullptr);
  std::atomic<int> requests{0};
  GstPad* src = gst_element_get_static_pad(cap->encoder(), "src");
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, count_key_requests, &requests, nullptr);
  gst_object_unref(src);
  // Both watchers sleep on the clock: the bus poll and the key-frame tick.
  ASSERT_TRUE(clock.wait_for_timers(2));

  cap->set_short_gop(true);
  for (int tick = 0; tick < 3; ++tick) {
    ASSERT_TRUE(clock.wait_for_timers(2));
    clock.advance(internal::kShortGopInterval);
  }
  ASSERT_TRUE(eventually([&] { return requests.load() >= 2; }));

  gst_element_send_event(cap->pipeline(), gst_event_new_eos());
  // The bus watcher notices at its next poll.
  ASSERT_TRUE(eventually([&] {
    if (cap->failed()) return true;
    clock.wait_for_timers(2);
    clock.advance(internal::kBusPoll);
    return cap->failed();
  }));
  ASSERT_TRUE(clock.wait_for_timers(2));
  const int seen = requests.load();
  for (int tick = 0; tick < 4; ++tick) {
    ASSERT_TRUE(clock.wait_for_timers(2));
    clock.advance(internal::kShortGopInterval);
  }
  ASSERT_TRUE(clock.wait_for_timers(2));
  EXPECT_EQ(requests.load(), seen);
  EXPECT_TRUE(cap->request_keyframe());  // an explicit request still goes through
  run(std::move(*started->capture).stop());
}

TEST_F(WaylandCaptureTest, StopWithASilentPortalEndsWithinTheCloseLimit) {
  auto script = portal_script();
  script.portal.close_silent = true;
  ScreencastDouble desk(script);
  rt::ManualClock clock;
  auto rx = quillory_testing::UdpIntake::bind();
  ASSERT_TRUE(rx) << rx.error();
  auto started = run(internal::start({.host = "127.0.0.1", .encoder = x264(), .port = rx->port()}, clock));
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(eventually([&] { return pw_->video_readers() == 1; }));
  auto capture = std::move(started->capture);
  auto stopping = rt::spawn(runtime_, std::move(*capture).stop(), "stop");
  ASSERT_TRUE(eventually([&] { return desk.count("Close") == 1; }));
  // The pipeline is gone before the desktop answers (it never does).
  EXPECT_TRUE(eventually([&] { return pw_->video_readers() == 0; }));
  EXPECT_FALSE(stopping.is_finished());
  // The two watchers still asleep, and the bound on the reply.
  ASSERT_TRUE(clock.wait_for_timers(3));
  clock.advance(Source::kCloseReplyLimit);
  stopping.block();
  EXPECT_TRUE(stopping.is_finished());
}

TEST_F(WaylandCaptureTest, ThreeRefusedAttemptsGiveTheLastErrorAndCloseTheSession) {
  auto script = portal_script();
  script.portal.streams = {node_ + 5000};  // no such node: every attempt stays short of PLAYING
  ScreencastDouble desk(script);
  auto logs = quillory_testing::capture_logs("quillory_core::capture");
  logs->take();
  auto started = run(capture::start({.host = "127.0.0.1", .encoder = x264(), .port = 9}));
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error(),
              ::testing::StartsWith("gst pipeline failed to reach PLAYING (pipewire/portal node not ready?): "));
  std::vector<std::string> retries;
  for (const auto& line : logs->take())
    if (line.starts_with("gst pipeline start failed, retrying: ")) retries.push_back(line);
  ASSERT_EQ(retries.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(retries[i], ::testing::EndsWith("attempt=" + std::to_string(i)));
    EXPECT_THAT(retries[i], ::testing::HasSubstr(started.error()));
  }
  EXPECT_TRUE(eventually([&] { return desk.count("Close") == 1; }));
}

// Last in this program (these two): refused attempts leave PipeWire readers behind for
// a while (their source gives up on its own after half a minute).
TEST_F(WaylandCaptureTest, SizeCapsGoIntoTheFirstTwoAttemptsOnly) {
  auto script = portal_script();  // no Mutter: the portal makes the virtual screen
  ScreencastDouble desk(script);
  auto logs = quillory_testing::capture_logs("quillory_core::capture", spdlog::level::debug);
  quillory_base::log::get("quillory_core::capture")->set_level(spdlog::level::debug);
  logs->take();
  auto rx = quillory_testing::UdpIntake::bind();
  ASSERT_TRUE(rx) << rx.error();
  // The screen is 320 × 240: caps asking for 640 × 480 never negotiate.
  auto started = run(capture::start(
      {.host = "127.0.0.1", .encoder = x264(), .port = rx->port(), .virtual_size = std::pair{640u, 480u}}));
  ASSERT_TRUE(started) << started.error();
  std::vector<std::string> attempts, retries;
  for (const auto& line : logs->take()) {
    if (line.starts_with("wayland pipeline attempt=")) attempts.push_back(line);
    if (line.starts_with("gst pipeline start failed, retrying: ")) retries.push_back(line);
  }
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_THAT(attempts[0], ::testing::HasSubstr("video/x-raw,width=640,height=480"));
  EXPECT_THAT(attempts[1], ::testing::HasSubstr("video/x-raw,width=640,height=480"));
  EXPECT_THAT(attempts[2], ::testing::Not(::testing::HasSubstr("width=640")));
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_THAT(retries[0], ::testing::HasSubstr("attempt=0"));
  EXPECT_THAT(retries[1], ::testing::HasSubstr("attempt=1"));
  EXPECT_EQ(desk.select_options().at(0).at("types"), "4");
  run(std::move(*started->capture).stop());
}

}  // namespace
}  // namespace quillory_core::capture
