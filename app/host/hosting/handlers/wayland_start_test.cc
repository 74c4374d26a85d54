// The Wayland and KMS start of a host stream with stand-ins for the desktop:
// a scripted in-process capture start, the desktop service as a scripted
// socket or as the real daemon with a stand-in ffmpeg (private mount and
// network namespaces), and a session context of the test's own.
#include <gtest/gtest.h>

#include <signal.h>

#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/host/hosting/handlers/linux_capture_state.h"
#include "app/host/hosting/handlers/stream.h"
#include "app/host/hosting/handlers/wayland_start.h"
#include "app/shared/process/stats.h"
#include "base/rt/runtime.h"
#include "base/rt/time.h"
#include "desktop_helper/unix/scripted_service_test_support.h"
#include "desktop_helper/unix/service_test_support.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/fake_wayland_capture.h"
#include "testing/kms_ffmpeg.h"
#include "testing/log_capture.h"
#include "testing/procfs.h"
#include "testing/rtp_video.h"
#include "testing/temp_dir.h"

namespace handlers = quillory::host::handlers;
namespace ws = quillory::host::handlers::wayland_start;
namespace lcs = quillory::host::handlers::linux_capture_state;
namespace capture = quillory_core::capture;
namespace pipeline = quillory_core::pipeline;
namespace process = quillory::process;
namespace protocol = quillory_desktop_helper::protocol;
namespace rt = quillory_base::rt;
namespace state = quillory::state;
namespace wire = quillory_core::service::wire;
using boost::asio::ip::udp;
using quillory_testing::FakeCaptureLog;
using quillory_testing::eventually;
using namespace std::chrono_literals;

namespace {

// The in-process start as a script: each call takes the next outcome.
struct Outcome {
  enum Kind { Ok, Fail, Hang, Throw } kind = Ok;
  std::optional<std::string> token{};
  std::string error{};
};

class Starter {
 public:
  void push(Outcome o) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(o));
  }
  std::vector<capture::StartRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int hanging() const { return hanging_.load(); }
  int abandoned() const { return abandoned_.load(); }
  std::shared_ptr<FakeCaptureLog> log = std::make_shared<FakeCaptureLog>();

  ws::WaylandStarter fn() {
    return [this](capture::StartRequest r) { return run(std::move(r)); };
  }

 private:
  struct Abandon {
    std::atomic<int>* count;
    bool done = false;
    ~Abandon() {
      if (!done) (*count)++;
    }
  };
  boost::asio::awaitable<std::expected<capture::Started, std::string>> run(capture::StartRequest r) {
    Outcome o;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      if (!script_.empty()) {
        o = std::move(script_.front());
        script_.pop_front();
      }
    }
    if (o.kind == Outcome::Hang) {
      Abandon guard{&abandoned_};
      hanging_++;
      co_await rt::sleep_for(std::chrono::hours(1));  // the sharing dialog stays open
      guard.done = true;
    }
    if (o.kind == Outcome::Fail) co_return std::unexpected(o.error);
    if (o.kind == Outcome::Throw) throw std::runtime_error(o.error);
    co_return capture::Started{.capture = quillory_testing::fake_capture(log), .restore_token = o.token};
  }

  mutable std::mutex mu_;
  std::deque<Outcome> script_;
  std::vector<capture::StartRequest> requests_;
  std::atomic<int> hanging_{0}, abandoned_{0};
};

wire::StreamReq request(std::uint32_t w = 1920, std::uint32_t h = 1080) {
  wire::StreamReq r;
  r.port = 5004;
  r.codec = "h264";
  r.width = w;
  r.height = h;
  r.fps = 60;
  r.bitrate_kbps = 6000;
  r.media_over_session = true;
  return r;
}

// A session of the test's own: its context, its data channel and the
// "stream" lines reported for it.
class Session {
 public:
  explicit Session(std::uint16_t video_port = 5004) {
    auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(256);
    rx_ = std::move(rx);
    ctx = handlers::StreamContext::for_session(
        {.state = &app_state, .runtime = &runtime, .sid = 7, .peer = "peer-1", .data_tx = tx});
    ctx.linux_capture = std::make_shared<lcs::LinuxCaptureState>();
    dest.video = udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), video_port);
    dest.audio = udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  }
  ~Session() {
    // The running capture ends with the session.
    if (ctx.linux_capture) runtime.block_on(lcs::end_session(*ctx.linux_capture));
  }

  ws::Backends backends() {
    ws::Backends b;
    b.wayland = starter.fn();
    b.kms = [this](const ws::KmsRequest& r) -> std::expected<quillory::host::linux_capture::LinuxCapture::Kms, std::string> {
      std::lock_guard lock(mu_);
      kms_requests_.push_back(r);
      return std::unexpected("no service here");
    };
    b.kms_wanted = [] { return false; };
    b.has_monitor = [] { return true; };
    b.encoders = [] { return std::vector<process::ValidatedGstEncoder>{}; };
    b.panel_hz = [] { return std::optional<std::uint32_t>(60); };
    b.report = [this](const std::string& peer, std::uint64_t sid, const std::string& detail) {
      std::lock_guard lock(mu_);
      EXPECT_EQ(peer, "peer-1");
      EXPECT_EQ(sid, 7u);
      reports_.push_back(detail);
    };
    return b;
  }

  std::vector<std::string> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  std::size_t kms_requests() {
    std::lock_guard lock(mu_);
    return kms_requests_.size();
  }
  // The messages of kind T sent to the viewer so far.
  template <class T>
  std::vector<T> sent() {
    while (auto m = rx_.try_recv()) sent_.push_back(std::move(*m));
    std::vector<T> out;
    for (const auto& m : sent_) {
      if (const auto* v = std::get_if<T>(&static_cast<const wire::DataMsg::variant&>(m))) out.push_back(*v);
    }
    return out;
  }
  // The Stats lines sent so far.
  std::vector<std::string> stats() {
    std::vector<std::string> out;
    for (const auto& s : sent<wire::data::Stats>()) out.push_back(s.text);
    return out;
  }

  quillory_testing::TempDir config_dir;
  quillory_testing::ScopedEnv config_home{"XDG_CONFIG_HOME", config_dir.path().string()};
  state::AppState app_state;
  rt::Runtime runtime{{.worker_threads = 2}};
  handlers::StreamContext ctx;
  handlers::MediaDest dest;
  state::StreamCfg cfg;
  Starter starter;

 private:
  std::mutex mu_;
  std::vector<std::string> reports_;
  std::vector<ws::KmsRequest> kms_requests_;
  rt::Receiver<wire::DataMsg> rx_;
  std::vector<wire::DataMsg> sent_;
};

TEST(WaylandStart, FrameRateTable) {
  struct Case {
    std::uint32_t req_fps, cfg_fps;
    std::optional<std::uint32_t> panel;
    std::uint32_t eff;
  };
  const Case cases[] = {
      {0, 30, 60, 30}, {120, 60, 60, 60}, {0, 0, 60, 60}, {0, 0, std::nullopt, 60},
      {8, 60, 60, 15}, {15, 60, std::nullopt, 15}, {16, 60, 144, 16}, {240, 60, 144, 144},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ws::effective_fps(c.req_fps != 0 ? c.req_fps : c.cfg_fps, c.panel), c.eff) << c.req_fps;
    Session s;
    s.cfg.fps = c.cfg_fps;
    auto b = s.backends();
    b.panel_hz = [p = c.panel] { return p; };
    auto req = request();
    req.fps = c.req_fps;
    ws::start(s.ctx, req, s.dest, s.cfg, b);
    const auto wanted = c.req_fps != 0 ? c.req_fps : c.cfg_fps;
    const auto line = process::stats::StreamSummary::make("H.264", std::nullopt, c.eff, wanted, 6000)
                          .line(pipeline::label(pipeline::GstEncoder::X264), "");
    EXPECT_EQ(s.stats(), std::vector<std::string>{line}) << "request fps " << c.req_fps << " configured " << c.cfg_fps;
    // The key-frame interval of the encoder is the effective rate.
    ASSERT_TRUE(eventually([&] { return s.starter.requests().size() == 1; }));
    EXPECT_NE(s.starter.requests()[0].encoder.find("key-int-max=" + std::to_string(c.eff)), std::string::npos)
        << s.starter.requests()[0].encoder;
  }
}

TEST(WaylandStart, ScreenSideRule) {
  struct Case {
    std::uint32_t side, fallback, out;
  };
  const Case cases[] = {{1919, 1280, 1918}, {1000, 720, 1000}, {0, 720, 720}, {0, 1280, 1280},
                        {100, 1280, 320},   {321, 720, 320},   {2, 720, 320}, {3841, 1280, 3840}};
  for (const auto& c : cases) EXPECT_EQ(ws::screen_side(c.side, c.fallback), c.out) << c.side;
}

TEST(WaylandStart, AVirtualScreenWithoutAMonitorAndNoKmsForIt) {
  struct Case {
    std::uint32_t w, h, cfg_h;
    bool monitor;
    quillory_core::config::VirtualDisplay setting;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> virtual_size;
  };
  using VD = quillory_core::config::VirtualDisplay;
  using P = std::pair<std::uint32_t, std::uint32_t>;
  const Case cases[] = {
      {1919, 1000, 1080, false, VD::Auto, P{1918, 1000}},
      {1919, 0, 0, false, VD::Auto, P{1918, 720}},  // request and configuration both 0
      {1919, 0, 1081, false, VD::Auto, P{1918, 1080}},
      {1919, 1000, 1080, true, VD::Auto, std::nullopt},
      {1919, 1000, 1080, false, VD::Off, std::nullopt},
  };
  for (const auto& c : cases) {
    Session s;
    s.cfg.height = c.cfg_h;
    {
      std::lock_guard lock(s.app_state.config_mu);
      s.app_state.config.virtual_display = c.setting;
    }
    auto b = s.backends();
    b.has_monitor = [m = c.monitor] { return m; };
    b.kms_wanted = [] { return true; };  // wanted, but never for a virtual screen
    ws::start(s.ctx, request(c.w, c.h), s.dest, s.cfg, b);
    ASSERT_TRUE(eventually([&] { return s.reports().size() == 1; }));
    ASSERT_EQ(s.starter.requests().size(), 1u);
    EXPECT_EQ(s.starter.requests()[0].virtual_size, c.virtual_size) << c.w << "x" << c.h;
    EXPECT_EQ(s.kms_requests(), c.virtual_size ? 0u : 1u) << "the KMS capture is tried only for a real screen";
    EXPECT_EQ(s.reports()[0], ws::kWaylandDetail);
  }
}

TEST(WaylandStart, Av1WithOnlyTheSoftwareFamilyStreamsH264) {
  Session s;
  auto b = s.backends();
  b.encoders = [] {
    return std::vector<process::ValidatedGstEncoder>{{pipeline::GstEncoder::X264, {pipeline::VCodec::H264}}};
  };
  auto req = request();
  req.codec = "av1";
  ws::start(s.ctx, req, s.dest, s.cfg, b);
  const auto stats = s.stats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].rfind("H.264 · Software (CPU) · —", 0), 0u) << stats[0];
  ASSERT_TRUE(eventually([&] { return s.starter.requests().size() == 1; }));
  const std::string part = s.starter.requests()[0].encoder;
  EXPECT_NE(part.find("x264enc name=venc"), std::string::npos) << part;
  EXPECT_NE(part.find("rtph264pay"), std::string::npos) << part;
  EXPECT_EQ(s.starter.requests()[0].host, "127.0.0.1");
  EXPECT_EQ(s.starter.requests()[0].port, 5004);
}

TEST(WaylandStart, TwoQuickRequestsReportOnlyTheSecond) {
  Session s;
  s.starter.push({.kind = Outcome::Hang});  // the first waits in the sharing dialog
  s.starter.push({.kind = Outcome::Ok});
  auto b = s.backends();
  const auto first = ws::start(s.ctx, request(1280, 720), s.dest, s.cfg, b);
  ASSERT_TRUE(eventually([&] { return s.starter.hanging() == 1; }));
  const auto second = ws::start(s.ctx, request(1920, 1080), s.dest, s.cfg, b);
  EXPECT_GT(second, first);
  ASSERT_TRUE(eventually([&] { return s.starter.abandoned() == 1; })) << "the overtaken start was not dropped";
  ASSERT_TRUE(eventually([&] { return !s.reports().empty(); }));
  EXPECT_EQ(s.reports(), std::vector<std::string>{std::string(ws::kWaylandDetail)});
  EXPECT_EQ(s.ctx.linux_capture->running_request()->width, 1920u);
  EXPECT_EQ(s.starter.requests().size(), 2u);
}

TEST(WaylandStart, TheRestoreTokenIsKeptUntilAStartReturnsAnother) {
  Session s;
  s.starter.push({.kind = Outcome::Ok, .token = "tok-1"});
  s.starter.push({.kind = Outcome::Ok});  // no token: the stored one stays
  s.starter.push({.kind = Outcome::Ok, .token = "tok-2"});
  s.starter.push({.kind = Outcome::Ok});
  auto b = s.backends();
  for (std::size_t i = 1; i <= 4; ++i) {
    ws::start(s.ctx, request(), s.dest, s.cfg, b);
    ASSERT_TRUE(eventually([&] { return s.reports().size() == i; }));
  }
  const auto r = s.starter.requests();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].restore_token, std::nullopt);
  EXPECT_EQ(r[1].restore_token, "tok-1");
  EXPECT_EQ(r[2].restore_token, "tok-1");
  EXPECT_EQ(r[3].restore_token, "tok-2");
  // Each start stopped the capture before it.
  EXPECT_EQ(s.starter.log->stops(), 3);
  EXPECT_EQ(s.starter.log->drops(), 0);
}

// The log lines of the start's module that are not the rate line.
std::vector<std::string> capture_lines(quillory_testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (auto& l : logs.take()) {
    if (!l.starts_with("host stream fps resolved")) out.push_back(std::move(l));
  }
  return out;
}

TEST(WaylandStart, AFailedCaptureIsReportedWithItsError) {
  auto logs = quillory_testing::capture_logs("quillory_app::host::handlers");
  for (auto kind : {Outcome::Fail, Outcome::Throw}) {
    Session s;
    logs->take();
    s.starter.push({.kind = kind, .error = "the user cancelled the sharing dialog"});
    auto b = s.backends();
    ws::start(s.ctx, request(), s.dest, s.cfg, b);
    ASSERT_TRUE(eventually([&] { return !s.reports().empty(); }));
    EXPECT_EQ(s.reports(), std::vector<std::string>{"Wayland capture failed: the user cancelled the sharing dialog"});
    EXPECT_FALSE(s.ctx.linux_capture->running());
    EXPECT_EQ(s.stats().size(), 1u) << "the viewer keeps its summary line";
    EXPECT_EQ(capture_lines(*logs),
              std::vector<std::string>{"wayland capture::start failed err=the user cancelled the sharing dialog"});
  }
}

TEST(WaylandStart, TheServicesRefusalFallsBackToTheInProcessCapture) {
  quillory_desktop_helper::testing::ScriptedService service(
      protocol::write(protocol::Reply{protocol::Err{"no KMS capture on this seat"}}));
  auto logs = quillory_testing::capture_logs("quillory_app::host::handlers");
  Session s;
  logs->take();
  auto b = s.backends();
  b.kms = ws::Backends::system(service.path()).kms;
  b.kms_wanted = [] { return true; };
  ws::start(s.ctx, request(), s.dest, s.cfg, b);
  ASSERT_TRUE(eventually([&] { return !s.reports().empty(); }));
  EXPECT_EQ(s.reports(), std::vector<std::string>{std::string(ws::kWaylandDetail)});
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_NE(service.requests()[0].find("rtp://127.0.0.1:5004"), std::string::npos) << service.requests()[0];
  EXPECT_EQ(s.starter.requests().size(), 1u);
  EXPECT_TRUE(s.ctx.linux_capture->running());
  const auto lines = capture_lines(*logs);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("linux: no KMS capture of the service; the portal capture error=")) << lines[0];
  EXPECT_NE(lines[0].find("no KMS capture on this seat"), std::string::npos) << lines[0];
}

// Through the session's stream handler on a Wayland desktop: a change of
// the bitrate alone goes to the running capture and restarts nothing; a
// key-frame request reaches it.
TEST(WaylandStart, TheStreamHandlerChangesTheRunningCaptureLiveAndAsksItForKeyFrames) {
  quillory_testing::ScopedEnv session("XDG_SESSION_TYPE", "wayland");
  quillory_testing::ScopedEnv kms(quillory::host::linux_capture::kServiceVariable, "0");
  Session s;
  auto capture_state = s.ctx.linux_capture;
  auto key_frame = s.ctx.key_frame;
  auto on_stream = handlers::make_on_stream(std::move(s.ctx));
  auto log = std::make_shared<FakeCaptureLog>();
  auto first = request();
  first.media_over_session = true;
  ASSERT_FALSE(capture_state->publish(capture_state->begin(first),
                                      quillory::host::linux_capture::LinuxCapture(quillory_testing::fake_capture(log))));
  auto second = first;
  second.bitrate_kbps = 2500;
  const udp::endpoint viewer(boost::asio::ip::make_address("127.0.0.1"), 40000);
  s.runtime.block_on(on_stream(second, viewer));
  EXPECT_EQ(log->bitrates(), std::vector<std::uint32_t>{2500});
  EXPECT_EQ(log->short_gops(), std::vector<bool>{false});
  EXPECT_EQ(s.sent<wire::data::HostRate>(), (std::vector{wire::data::HostRate{.kbps = 2500, .restart = false}}));
  EXPECT_TRUE(s.stats().empty()) << "nothing was restarted";
  EXPECT_EQ(capture_state->running_request()->bitrate_kbps, 2500u);

  std::function<void()> ask;
  {
    std::lock_guard lock(key_frame->mu);
    ask = key_frame->value;
  }
  ASSERT_TRUE(ask);
  ask();
  EXPECT_EQ(log->keyframes(), 1);
  s.ctx.linux_capture = capture_state;  // for the session's end
}

TEST(WaylandStart, TheKmsCaptureOfTheServiceStreamsAndEndsWithTheSession) {
  namespace dh = quillory_desktop_helper::testing;
  auto entered = dh::enter_service_namespace(0);
  ASSERT_TRUE(entered) << entered.error();
  ASSERT_TRUE(dh::place_dri(true));
  quillory_testing::TempDir dir;  // inside the namespace
  quillory_testing::KmsFfmpeg fake(dir.path() / "ff");
  fake.set("screen", "1280x720");
  dh::Daemon daemon;
  ASSERT_TRUE(daemon.start({"NO_COLOR=1", "QUILLORY_LOG=debug", "QUILLORY_SERVICE_FFMPEG=" + fake.program().string(),
                            "QUILLORY_KMS_ENCODER=software"}))
      << "no \"service: ready\"";
  auto intake = quillory_testing::UdpIntake::bind();
  ASSERT_TRUE(intake) << intake.error();
  quillory_testing::ScopedEnv wanted(quillory::host::linux_capture::kServiceVariable, "1");

  int frames = 0;
  {
    Session s(intake->port());  // its runtime's threads are in the namespace too
    auto b = ws::Backends::system();
    auto test = s.backends();
    b.wayland = test.wayland;
    b.encoders = test.encoders;
    b.panel_hz = test.panel_hz;
    b.has_monitor = test.has_monitor;
    b.report = test.report;
    auto req = request(1280, 720);
    req.fps = 30;
    ws::start(s.ctx, req, s.dest, s.cfg, b);
    ASSERT_TRUE(eventually([&] { return !s.reports().empty(); }, 20s));
    EXPECT_EQ(s.reports(), std::vector<std::string>{std::string(ws::kKmsDetail)});
    EXPECT_TRUE(s.starter.requests().empty()) << "the in-process capture was not needed";
    EXPECT_TRUE(daemon.wait_for_line("size=1280x720 fps=30 kbps=6000"));

    quillory_testing::RtpVideoDecoder decoder;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (frames < 5 && std::chrono::steady_clock::now() < until) {
      if (auto p = intake->receive(200ms)) frames += static_cast<int>(decoder.feed(*p).size());
    }
    ASSERT_GE(frames, 5) << "no pictures from the service's capture";
    s.ctx.linux_capture->request_keyframe();  // reaches the service without a word back
    ASSERT_EQ(fake.capture_pids().size(), 1u);
    const int child = fake.capture_pids().back();
    EXPECT_TRUE(quillory_testing::process_alive(child));
    // The session ends here: the capture's connection closes and the service ends the grab.
    s.runtime.block_on(lcs::end_session(*s.ctx.linux_capture));
    EXPECT_FALSE(s.ctx.linux_capture->running());
    EXPECT_TRUE(eventually([&] { return !quillory_testing::process_alive(child); }, 20s))
        << "the service's capture child outlived the session";
  }
  daemon.kill();
}

}  // namespace
