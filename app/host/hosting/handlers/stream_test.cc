#include "app/host/hosting/handlers/stream.h"

#include <dirent.h>
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "app/host/hosting/libav.h"
#include "app/shared/process/children.h"
#include "base/log/log.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "core/service/media.h"
#include "testing/eventually.h"
#include "testing/rtp_video.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

#include "app/host/hosting/handlers/stream_test_support.h"  // last: it brings in Xlib
#include "testing/x11.h"

namespace quillory::host::handlers {
namespace {

namespace mp = media_packets;
using boost::asio::ip::udp;
using namespace std::chrono_literals;

// Every video frame the session would have sent, decoded as the viewer does.
using Viewer = quillory_testing::DecodedStream;

boost::asio::awaitable<mp::SendResult> take_frame(std::shared_ptr<Viewer> v, mp::Frame f) {
  if (!f.empty() && f[0] == quillory_core::service::media::kVideoKind) v->feed(std::span(f).subspan(1));
  co_return mp::SendResult{};
}

class StreamStart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto screen = HostScreen::start();
    ASSERT_TRUE(screen) << screen.error();
    screen_ = std::move(*screen);
  }
  static void TearDownTestSuite() { screen_.reset(); }
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
    ::unsetenv("QUILLORY_LIBAV_HOST");
    quillory_testing::fill_screen(screen_->painter(), 0xff0000);
    quillory_base::log::set_sinks({sink_});
    sink_->set_pattern("%v");
    state_.stream_cfg.display = screen_->display();
    auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(64);
    data_rx_ = std::move(rx);
    auto ctx = StreamContext::for_session(
        {.state = &state_,
         .runtime = &runtime_,
         .sid = 5,
         .peer = "viewer",
         .peer_name_text = "host-desk",
         .since = 99,
         .data_tx = std::move(tx),
         .media_tx = mp::MediaSender([v = viewer_](mp::Frame f) { return take_frame(v, std::move(f)); })});
    children_ = ctx.children;
    libav_ = ctx.libav;
    tasks_ = ctx.tasks;
    current_ = ctx.current_request;
    key_frame_ = ctx.key_frame;
    on_stream_ = make_on_stream(std::move(ctx));
  }
  void TearDown() override {
    end_stream(*children_, *libav_, *tasks_);
    on_stream_ = {};
    quillory_base::log::set_sinks({});
  }
  static wire::StreamReq request() { return software_720p(); }
  void start(const wire::StreamReq& r, udp::endpoint viewer = {boost::asio::ip::address_v4::loopback(), 9}) {
    runtime_.block_on(on_stream_(r, viewer));
  }
  std::vector<wire::DataMsg> messages() {
    std::vector<wire::DataMsg> out;
    while (auto m = data_rx_.try_recv()) out.push_back(std::move(*m));
    return out;
  }
  template <class T>
  static std::vector<T> of(const std::vector<wire::DataMsg>& ms) {
    std::vector<T> out;
    for (const auto& m : ms) {
      if (const auto* t = std::get_if<T>(&m)) out.push_back(*t);
    }
    return out;
  }
  bool logged(std::string_view prefix) {
    for (const auto& l : sink_->last_formatted()) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }

  static inline std::unique_ptr<HostScreen> screen_;
  quillory_testing::TempDir config_;
  state::AppState state_;
  rt::Runtime runtime_{{.worker_threads = 2}};
  std::shared_ptr<Viewer> viewer_ = std::make_shared<Viewer>();
  rt::Receiver<wire::DataMsg> data_rx_;
  std::shared_ptr<process::StreamChildren> children_;
  std::shared_ptr<state::Locked<std::shared_ptr<libav::LibavHost>>> libav_;
  std::shared_ptr<media_packets::TaskList> tasks_;
  std::shared_ptr<state::Locked<std::optional<wire::StreamReq>>> current_;
  std::shared_ptr<KeyFrameHook> key_frame_;
  quillory_core::service::host::OnStream on_stream_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
};

TEST_F(StreamStart, InProcessStreamFollowsTheScreenAndTakesLiveBitrate) {
  start(request());
  const auto first = messages();
  const auto policy = of<wire::data::SessionPolicy>(first);
  ASSERT_EQ(policy.size(), 1u);
  EXPECT_TRUE(policy[0].view_only);  // no record yet: a new one, view-only, revision 1
  EXPECT_EQ(policy[0].revision, 1u);
  ASSERT_EQ(of<wire::data::PeerName>(first).size(), 1u);
  EXPECT_EQ(of<wire::data::PeerName>(first)[0].name, "host-desk");
  const auto stats = of<wire::data::Stats>(first);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].text.rfind("H.264 · Software", 0), 0u) << stats[0].text;
  EXPECT_EQ(of<wire::data::HostRate>(first), (std::vector{wire::data::HostRate{.kbps = 4000, .restart = true}}));
  {
    std::lock_guard lock(libav_->mu);
    ASSERT_TRUE(libav_->value) << "no in-process encoder";
  }
  // The encoder sends when the screen changes: two reds take turns until
  // the frames have come.
  int turn = 0;
  ASSERT_TRUE(quillory_testing::eventually(
      [&] {
        quillory_testing::fill_screen(screen_->painter(), turn++ % 2 ? 0xff0000 : 0xe00000);
        return viewer_->count() >= 25;
      },
      10s, 20ms));
  EXPECT_TRUE(viewer_->any_since(0, [](const auto& f) { return f.reddish() && f.width == 1280 && f.height == 720; }));
  const std::size_t mark = viewer_->count();
  quillory_testing::fill_screen(screen_->painter(), 0x0000ff);
  EXPECT_TRUE(quillory_testing::eventually([&] { return viewer_->any_since(mark, [](const auto& f) { return f.bluish(); }); }));

  auto cheaper = request();
  cheaper.bitrate_kbps = 150;
  const auto started = process::children_started();
  start(cheaper);
  const auto second = messages();
  EXPECT_EQ(of<wire::data::HostRate>(second), (std::vector{wire::data::HostRate{.kbps = 150, .restart = false}}));
  EXPECT_TRUE(of<wire::data::SessionPolicy>(second).empty());  // the first-stream messages come once
  EXPECT_TRUE(of<wire::data::PeerName>(second).empty());
  EXPECT_TRUE(quillory_testing::eventually([&] { return logged("libav host: bitrate applied live kbps=200"); }));
  EXPECT_TRUE(logged("libav restream applied live on the in-process encoder bitrate_kbps=150"));
  EXPECT_EQ(process::children_started(), started);  // no new child
  {
    std::lock_guard lock(current_->mu);
    EXPECT_EQ(current_->value, cheaper) << "a restart of the running request keeps the live bitrate";
  }

  std::function<void()> ask;  // what MediaNack [0] calls
  {
    std::lock_guard lock(key_frame_->mu);
    ask = key_frame_->value;
  }
  ASSERT_TRUE(ask) << "the stream start fills the key-frame hook";
  ask();
  const std::size_t before_key = viewer_->count();
  EXPECT_TRUE(quillory_testing::eventually([&] { return viewer_->any_since(before_key, [](const auto& f) { return f.key; }); }));
}

TEST_F(StreamStart, WithoutTheInProcessEncoderTheFfmpegRunnerStreams) {
  ::setenv("QUILLORY_LIBAV_HOST", "0", 1);
  start(request());
  {
    std::lock_guard lock(libav_->mu);
    EXPECT_FALSE(libav_->value);
  }
  ASSERT_TRUE(quillory_testing::eventually([&] { return viewer_->count() >= 10; }, 15s));
  EXPECT_TRUE(viewer_->any_since(0, [](const auto& f) { return f.reddish(); }));
  EXPECT_GE(ffmpeg_processes(), 1u);
  process::drain_procs(*children_);  // the session's end (Bye)
  EXPECT_TRUE(quillory_testing::eventually([] { return ffmpeg_processes() == 0; }));
}

TEST_F(StreamStart, MediaOutsideTheSessionStartNothing) {
  auto viewer_socket = quillory_testing::UdpIntake::bind();
  ASSERT_TRUE(viewer_socket) << viewer_socket.error();
  auto r = request();
  r.media_over_session = false;
  r.port = viewer_socket->port();
  start(r, udp::endpoint(boost::asio::ip::address_v4::loopback(), viewer_socket->port()));
  const auto ms = messages();
  const auto stats = of<wire::data::Stats>(ms);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].text, "!" + std::string(kNoSessionMediaText));
  {
    std::lock_guard lock(libav_->mu);
    EXPECT_FALSE(libav_->value);
  }
  EXPECT_FALSE(viewer_socket->receive(1500ms));  // nothing came to the viewer's address
  EXPECT_EQ(viewer_->count(), 0u);
}

TEST_F(StreamStart, AViewOnlyViewersWishesAreOverwritten) {
  {
    std::lock_guard lock(state_.connections_mu);
    state::ConnInfo info;
    info.peer = "viewer";
    info.view_only = true;
    state_.connections.emplace(5, info);
  }
  ::setenv("QUILLORY_LIBAV_HOST", "0", 1);  // the command-line path keeps the request it ran with
  auto r = request();
  r.display_idx = 2;
  r.game_mode = true;
  r.mute_host = true;
  start(r);
  std::optional<wire::StreamReq> ran;
  {
    std::lock_guard lock(current_->mu);
    ran = current_->value;
  }
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->display_idx, 0u);
  EXPECT_FALSE(ran->game_mode);
  EXPECT_FALSE(ran->mute_host);
  std::lock_guard lock(state_.connections_mu);
  EXPECT_EQ(state_.connections.at(5).mode, state::ConnMode::Remote);
}

}  // namespace
}  // namespace quillory::host::handlers
