// The host's stream start end to end inside one network namespace: a host
// node running the incoming-session loop with the real stream handler over
// an Xvfb screen the test paints, and a viewer of node, password step and
// play loop (hold_session and its session media) whose renderer port is a
// UDP socket decoded here. xrandr and, where a start must be slow, ffmpeg are
// stubs on PATH.

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "app/host/hosting/admission.h"
#include "app/host/hosting/handlers/data_handlers.h"
#include "app/host/hosting/handlers/stream.h"
#include "app/host/hosting/incoming.h"
#include "app/host/hosting/libav.h"
#include "app/viewer/auth/viewer.h"
#include "app/viewer/play/hold.h"
#include "app/viewer/play/play_test_support.h"
#include "base/log/log.h"
#include "base/rt/thread.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "core/connection/test_support.h"
#include "core/service/client_session.h"
#include "core/service/dec.h"
#include "core/service/frame.h"
#include "core/service/node_transport.h"
#include "testing/eventually.h"
#include "testing/host_env.h"
#include "testing/procfs.h"
#include "testing/rtp_video.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

#include "app/host/hosting/handlers/stream_test_support.h"  // last: it brings in Xlib
#include "testing/x11.h"

namespace quillory::host {
namespace {

namespace svc = quillory_core::service;
namespace wire = quillory_core::service::wire;
using namespace std::chrono_literals;
using quillory_core::connection::session::Session;
using quillory_core::connection::test_support::Harness;
using quillory_testing::host_env::FakeHostEnv;

constexpr char kPassword[] = "ab23-cd45";  // the one-time form: 8 of its alphabet

// Whether a thread of this process carries `full_name` as the OS keeps it:
// cut to its first 15 characters.
bool thread_named(const std::string& full_name) {
  const std::string name = full_name.substr(0, quillory_base::rt::Thread::kMaxNameLength);
  const auto names = quillory_testing::thread_names();
  return std::ranges::find(names, name) != names.end();
}

bool eventually(const std::function<bool()>& pred) { return quillory_testing::eventually(pred, 30s, 2ms); }

// Programs on PATH in front of the real ones: xrandr prints the file
// `screens` (one output of the size the test sets) and then counts the call;
// ffmpeg, once gated,
// waits for the file `open` before it runs the real program.
class StubTools {
 public:
  StubTools() {
    write_script("xrandr", "#!/bin/sh\ncat '" + (dir_.path() / "screens").string() + "'\necho \"$*\" >> '" +
                               (dir_.path() / "calls").string() + "'\n");
    old_path_ = quillory_base::sys::env("PATH").value();
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  ~StubTools() { ::setenv("PATH", old_path_.c_str(), 1); }
  void screens(std::uint32_t w, std::uint32_t h) {
    std::ofstream(dir_.path() / "screens.new")
        << "Screen 0: minimum 8 x 8, current " << w << " x " << h << ", maximum 32767 x 32767\n"
        << "DP-1 connected primary " << w << "x" << h << "+0+0 (normal) 0mm x 0mm\n";
    fs::rename(dir_.path() / "screens.new", dir_.path() / "screens");
  }
  void gate_ffmpeg() {
    const std::string real = "/usr/bin/ffmpeg";
    write_script("ffmpeg", "#!/bin/sh\ntouch '" + (dir_.path() / "entered").string() + "'\nwhile [ ! -e '" +
                               (dir_.path() / "open").string() + "' ]; do sleep 0.02; done\nexec " + real +
                               " \"$@\"\n");
  }
  // How many times xrandr answered so far.
  std::size_t xrandr_calls() const {
    std::ifstream in(dir_.path() / "calls");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  bool ffmpeg_entered() const { return fs::exists(dir_.path() / "entered"); }
  void open_ffmpeg() { std::ofstream(dir_.path() / "open") << "1\n"; }

 private:
  void write_script(const std::string& name, const std::string& text) {
    const fs::path script = dir_.path() / name;
    std::ofstream(script) << text;
    fs::permissions(script, fs::perms::owner_all);
  }
  quillory_testing::TempDir dir_;
  std::string old_path_;
};

// The renderer's port: every datagram the play loop forwards, decoded.
class RendererPort : public quillory_testing::DecodedStream {
 public:
  RendererPort() : intake_(*quillory_testing::UdpIntake::bind()) {
    reader_ = std::thread([this] {
      while (!stop_.load()) {
        auto d = intake_.receive(50ms);
        if (!d) continue;
        feed(*d);
      }
    });
  }
  ~RendererPort() {
    stop_ = true;
    reader_.join();
  }
  std::uint16_t port() const { return intake_.port(); }

 private:
  quillory_testing::UdpIntake intake_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

class HostStreamSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto screen = handlers::HostScreen::start();
    ASSERT_TRUE(screen) << screen.error();
    screen_ = std::move(*screen);
  }
  static void TearDownTestSuite() { screen_.reset(); }

  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
    ::unsetenv("QUILLORY_LIBAV_HOST");
    // One key frame at the start and then only on request.
    ::setenv("QUILLORY_IDR_SEC", "1000", 1);
    tools_.screens(1280, 720);
    quillory_testing::fill_screen(screen_->painter(), 0xff0000);
    quillory_base::log::set_sinks({sink_});
    sink_->set_pattern("%v");
    env_.app_state.one_time_password.set(kPassword);
    env_.on_window = [this](std::uint64_t id) { env_.respond(id, {.allowed = true}); };
    env_.app_state.stream_cfg.display = screen_->display();
  }
  void TearDown() override {
    quillory_testing::host_env::stop_incoming(h_.runtime, loop_, env_.app_state);
    quillory_base::log::set_sinks({});
  }

  // The host online: direct serving, the relay of the harness never asked.
  void go_online(rt::Clock& clock = rt::system_clock()) {
    host_node_ = h_.bind({}, false);
    IncomingEnv ie{.state = &env_.app_state, .runtime = &h_.runtime, .device_name = "host-desk", .relay_ip = {},
                   .make_on_stream = handlers::make_on_stream, .clock = &clock, .host_env = &env_,
                   .inject_input = {}, .make_data_handlers = handlers::app_data_handlers()};
    loop_ = rt::spawn(h_.runtime, incoming_loop(host_node_, std::move(ie)), "incoming");
  }

  // A viewer through the password step.
  Session connect() {
    quillory_testing::host_env::Viewer v;
    auto result = quillory_testing::host_env::connect_viewer(h_, *host_node_, v, kPassword);
    viewer_node_ = v.node;
    if (!std::holds_alternative<auth::Authenticated>(result)) {
      std::string log;
      for (const auto& l : sink_->last_formatted()) log += l + "\n";
      throw std::runtime_error("not admitted: outcome " + std::to_string(result.index()) + "\n" + log);
    }
    return std::move(*v.session);
  }

  static wire::StreamReq request(std::uint16_t port) {
    wire::StreamReq r = handlers::software_720p();
    r.port = port;
    r.audio_port = 0;
    r.quality = wire::QualityPref::Latency;
    return r;
  }

  // The play loop on `session`, after `req` went out on it.
  struct Play {
    state::AppState state;
    std::shared_ptr<play::hold::test::RecordingEnv> env = std::make_shared<play::hold::test::RecordingEnv>(state);
    play::hold::test::FakeRenderer renderer;
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
    rt::Sender<wire::InputEvent> input_tx;
    rt::Sender<wire::DataMsg> data_tx;
    rt::Sender<state::Restream> restream_tx;
    rt::Sender<state::WindowListReply> window_tx;
    rt::Receiver<play::hold::RumbleTriple> rumble_rx;
    state::OwnedTask task;

    // A stop as the play's stop does it: the flag, then the queues.
    void stop() {
      running->store(false);
      input_tx = {};
      data_tx = {};
      restream_tx = {};
      window_tx = {};
    }
  };
  std::unique_ptr<Play> play(Session session, const wire::StreamReq& req) {
    auto p = std::make_unique<Play>();
    auto [itx, irx] = rt::Channel<wire::InputEvent>::bounded(64);
    auto [dtx, drx] = rt::Channel<wire::DataMsg>::bounded(64);
    auto [rtx, rrx] = rt::Channel<state::Restream>::bounded(8);
    auto [wtx, wrx] = rt::Channel<state::WindowListReply>::bounded(4);
    auto [mtx, mrx] = rt::Channel<play::hold::RumbleTriple>::bounded(16);
    p->input_tx = std::move(itx);
    p->data_tx = std::move(dtx);
    p->restream_tx = std::move(rtx);
    p->window_tx = std::move(wtx);
    p->rumble_rx = std::move(mrx);
    play::hold::HoldArgs args{.session = play::hold::own_session(std::move(session)), .env = p->env,
                              .running = p->running, .input_rx = std::move(irx), .data_rx = std::move(drx),
                              .restream_rx = std::move(rrx), .window_query_rx = std::move(wrx),
                              .rumble_tx = std::move(mtx), .render_input = p->renderer.input, .play_id = 7,
                              .req = req, .peer_key = "host", .nack = true};
    p->task = rt::spawn(h_.runtime, play::hold::hold_session(std::move(args)), "play-hold");
    return p;
  }

  // A viewer through the password step that asks for the stream to
  // `renderer`, and its play loop.
  std::unique_ptr<Play> play_to(const RendererPort& renderer) {
    const auto req = request(renderer.port());
    Session session = connect();
    {
      svc::NodeTransport t(session);
      if (!h_.runtime.block_on(svc::client::request_stream(t, req))) throw std::runtime_error("no stream request");
    }
    return play(std::move(session), req);
  }

  bool logged(std::string_view prefix) { return count_logged(prefix) > 0; }
  int count_logged(std::string_view prefix) {
    int n = 0;
    for (const auto& l : sink_->last_formatted()) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }
  int disconnected() {
    int n = 0;
    for (const auto& e : env_.sessions()) n += e.kind == "disconnected" ? 1 : 0;
    return n;
  }

  static inline std::unique_ptr<handlers::HostScreen> screen_;
  StubTools tools_;
  quillory_testing::TempDir config_;
  Harness h_;
  FakeHostEnv env_{h_.runtime};
  std::shared_ptr<quillory_core::connection::node::Node> host_node_;
  std::shared_ptr<quillory_core::connection::node::Node> viewer_node_;
  rt::Task<void> loop_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024);
};

TEST_F(HostStreamSession, TheViewersLoopDecodesTheScreenTakesLiveChangesAndAKeyFrameOnMediaNackZero) {
  go_online();
  RendererPort renderer;
  auto p = play_to(renderer);

  // The first-stream messages reached the play loop, and the screen its renderer.
  ASSERT_TRUE(eventually([&] { return renderer.count() >= 25; }));
  EXPECT_TRUE(renderer.any_since(0, [](const auto& f) { return f.reddish() && f.width == 1280 && f.height == 720; }));
  EXPECT_FALSE(p->env->named("play-policy").empty());
  ASSERT_TRUE(eventually([&] { return !p->env->named("host-stats").empty(); }));
  EXPECT_NE(p->env->named("host-stats")[0].find("Software"), std::string::npos) << p->env->named("host-stats")[0];
  EXPECT_TRUE(logged("host encoder rate kbps=4000 restart=true"));
  std::size_t mark = renderer.count();
  quillory_testing::fill_screen(screen_->painter(), 0x0000ff);
  EXPECT_TRUE(eventually([&] { return renderer.any_since(mark, [](const auto& f) { return f.bluish(); }); }));

  // A bitrate-only change goes to the running encoder.
  ASSERT_TRUE(p->restream_tx.try_send(state::Restream(state::restream::Bitrate{.kbps = 150})));
  EXPECT_TRUE(eventually([&] { return logged("libav host: bitrate applied live kbps=200"); }));
  EXPECT_TRUE(eventually([&] { return logged("host encoder rate kbps=150 restart=false"); }));

  // Past the first key frame only a request brings one: the running encoder
  // forces it, and the stream of the running request (a normal-recovery one)
  // goes on without a restart. The next live change comes after the request
  // on the host's receive loop, so a restream queued for it would show first.
  mark = renderer.count();
  ASSERT_TRUE(eventually([&] { return renderer.count() >= mark + 5; }));
  mark = renderer.count();
  ASSERT_TRUE(p->data_tx.try_send(wire::DataMsg(wire::data::MediaNack{.seqs = {0}})));
  EXPECT_TRUE(eventually([&] { return renderer.any_since(mark, [](const auto& f) { return f.key; }); }));
  ASSERT_TRUE(p->restream_tx.try_send(state::Restream(state::restream::Bitrate{.kbps = 300})));
  EXPECT_TRUE(eventually([&] { return logged("host encoder rate kbps=300 restart=false"); }));
  EXPECT_EQ(count_logged("host-initiated restream"), 0);
  EXPECT_FALSE(logged("host encoder rate kbps=150 restart=true"));
  EXPECT_EQ(count_logged("libav host encode running in-process"), 1) << "one encoder all along";

  // The play's stop: "play-ended", Bye, the host's session ends.
  p->stop();
  ASSERT_TRUE(eventually([&] { return p->task.is_finished(); }));
  EXPECT_EQ(p->env->named("play-ended"), (std::vector<std::string>{"7"}));
  EXPECT_TRUE(eventually([&] { return disconnected() == 1; }));
  EXPECT_TRUE(eventually([] { return !thread_named(libav::kThreadName); }));  // the encoder ended with the session
}

TEST_F(HostStreamSession, WithTheFfmpegRunnerTheViewersByeLeavesNoFfmpeg) {
  ::setenv("QUILLORY_LIBAV_HOST", "0", 1);
  go_online();
  RendererPort renderer;
  auto p = play_to(renderer);
  ASSERT_TRUE(eventually([&] { return renderer.any_since(0, [](const auto& f) { return f.reddish(); }); }));
  EXPECT_GE(handlers::ffmpeg_processes(), 1u);
  p->stop();  // the play's Bye
  ASSERT_TRUE(eventually([&] { return disconnected() == 1; }));
  EXPECT_TRUE(eventually([] { return handlers::ffmpeg_processes() == 0; }));
}

TEST_F(HostStreamSession, ADisplayModeChangeRestartsTheSessionsStreamAtTheNewSize) {
  go_online();
  RendererPort renderer;
  auto p = play_to(renderer);
  ASSERT_TRUE(eventually([&] { return renderer.any_since(0, [](const auto& f) { return f.width == 1280; }); }));
  // The start has looked its displays up; the next look is the watch's,
  // which takes the current size as its baseline.
  const std::size_t looked = tools_.xrandr_calls();
  ASSERT_TRUE(eventually([&] { return tools_.xrandr_calls() > looked; }));

  // The display now reports 1024x576 (inside what Xvfb has, so x11grab can
  // take it): the watch restarts the same request, and the capture and
  // encoder take the new size.
  const std::size_t mark = renderer.count();
  tools_.screens(1024, 576);
  EXPECT_TRUE(eventually([&] {
    return renderer.any_since(mark, [](const auto& f) { return f.width == 1024 && f.height == 576; });
  }));
  EXPECT_TRUE(logged("host display mode changed -> restarting capture"));

  p->stop();
  ASSERT_TRUE(eventually([&] { return disconnected() == 1; }));
}

// A first start that blocks (here: every ffmpeg run waits for the test) while
// the host's clock passes the silence limit does not end a session whose
// viewer keeps talking: its payloads arrived, they are heard.
TEST_F(HostStreamSession, ASlowFirstStartDoesNotEndTheSession) {
  rt::ManualClock clock;
  tools_.gate_ffmpeg();
  go_online(clock);
  RendererPort renderer;
  Session session = connect();
  svc::NodeTransport t(session);
  auto next = [&]<class T>(std::type_identity<T>) -> bool {
    for (;;) {
      auto got = h_.runtime.block_on(rt::timeout(30s, session.recv()));
      if (!got || !*got) return false;
      auto m = svc::dec(**got);
      if (m && std::holds_alternative<T>(*m)) return true;
    }
  };
  ASSERT_TRUE(h_.runtime.block_on(svc::client::request_stream(t, request(renderer.port()))));
  ASSERT_TRUE(eventually([&] { return tools_.ffmpeg_entered(); }));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(h_.runtime.block_on(svc::client::send_keepalive(t)));
    clock.advance(2s);  // 8 s in all, past the 6 s of silence
  }
  tools_.open_ffmpeg();
  EXPECT_TRUE(next(std::type_identity<svc::msg::Ok>{}));
  ASSERT_TRUE(h_.runtime.block_on(svc::client::send_keepalive(t)));
  EXPECT_TRUE(next(std::type_identity<svc::msg::Pong>{}));
  EXPECT_EQ(disconnected(), 0);
  EXPECT_TRUE(eventually([&] { return logged("libav host encode running in-process"); }));
  ASSERT_TRUE(h_.runtime.block_on(svc::client::send_bye(t)));
  EXPECT_TRUE(eventually([&] { return disconnected() == 1; }));
}

}  // namespace
}  // namespace quillory::host
