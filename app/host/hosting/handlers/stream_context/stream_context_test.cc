// The stream context's shared members, the media destination over real
// intakes (loopback, in a private network namespace) and the announcement's
// data messages.
#include "app/host/hosting/handlers/stream_context/stream_context.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/host/hosting/handlers/audio_redirect/audio_redirect.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/service/media.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace quillory::host::handlers {
namespace {

namespace mp = media_packets;
using boost::asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

struct Capture {
  std::mutex mu;
  std::vector<Bytes> frames;
  std::size_t size() {
    std::lock_guard lock(mu);
    return frames.size();
  }
};

boost::asio::awaitable<mp::SendResult> capture_send(std::shared_ptr<Capture> cap, mp::Frame f) {
  std::lock_guard lock(cap->mu);
  cap->frames.push_back(std::move(f));
  co_return mp::SendResult{};
}

struct Session {
  rt::Runtime runtime{{.worker_threads = 2}};
  audio_redirect::Silence silence;
  std::shared_ptr<Capture> cap = std::make_shared<Capture>();
  rt::Channel<wire::DataMsg>::Sender data_tx;
  rt::Channel<wire::DataMsg>::Receiver data_rx;
  StreamContext ctx;

  Session() {
    auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(16);
    data_tx = tx;
    data_rx = std::move(rx);
    ctx = StreamContext::for_session(
        {.runtime = &runtime,
         .silence = &silence,
         .sid = 9,
         .peer = "482 913 056",
         .peer_name_text = "desk",
         .since = 1234,
         .data_tx = std::move(tx),
         .media_tx = mp::MediaSender([cap = cap](mp::Frame f) { return capture_send(cap, std::move(f)); })});
  }
  ~Session() {
    std::lock_guard lock(ctx.tasks->mu);
    ctx.tasks->value.clear();
  }
};

TEST(StreamContext, ForSessionMakesFreshSharedMembers) {
  Session s;
  EXPECT_EQ(s.ctx.sid, 9u);
  EXPECT_EQ(s.ctx.peer, "482 913 056");
  EXPECT_EQ(s.ctx.peer_name_text, "desk");
  EXPECT_FALSE(s.ctx.streamed);
  EXPECT_FALSE(s.ctx.previous);
  ASSERT_TRUE(s.ctx.libav && s.ctx.tasks && s.ctx.retransmit_slot && s.ctx.parity && s.ctx.webrtc_peer &&
              s.ctx.children && s.ctx.restore_token && s.ctx.current_request && s.ctx.screen_adaptation &&
              s.ctx.key_frame);
  EXPECT_FALSE(s.ctx.retransmit_slot->value);
  EXPECT_FALSE(s.ctx.key_frame->value);
  EXPECT_EQ(s.ctx.parity->load(), 0);
  EXPECT_FALSE(s.ctx.linux_capture);
  EXPECT_FALSE(s.ctx.workers);
}

TEST(StreamContext, FecModeOfARequest) {
  struct Case {
    bool fec, fec_rs;
    mp::FecMode want;
  };
  for (const Case c : {Case{true, false, mp::FecMode::Xor}, Case{false, true, mp::FecMode::ReedSolomon},
                       Case{true, true, mp::FecMode::ReedSolomon}, Case{false, false, mp::FecMode::None}}) {
    wire::StreamReq r;
    r.fec = c.fec;
    r.fec_rs = c.fec_rs;
    EXPECT_EQ(fec_mode_of(r), c.want) << c.fec << c.fec_rs;
  }
}

Bytes rtp(std::uint16_t seq, std::uint8_t pt) {
  Bytes p(40, 0);
  p[0] = 0x80;
  p[1] = pt;
  p[3] = static_cast<std::uint8_t>(seq);
  return p;
}

void send_to(std::uint16_t port, const Bytes& p) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(p.size()));
  ::close(fd);
}

TEST(MediaDestination, IntakesInsideTheSession) {
  Session s;
  wire::StreamReq req;
  req.media_over_session = true;
  req.audio_port = 6000;
  req.fec = true;
  auto dest = open_media_destination(s.ctx, req);
  ASSERT_TRUE(dest) << dest.error();
  EXPECT_EQ(dest->video.address().to_string(), "127.0.0.1");
  EXPECT_NE(dest->video.port(), 0);
  EXPECT_NE(dest->audio.port(), 0);
  EXPECT_TRUE(s.ctx.retransmit_slot->value);
  EXPECT_EQ(s.ctx.tasks->value.size(), 2u);
  send_to(dest->video.port(), rtp(1, mp::kVideoPayloadType));
  send_to(dest->audio.port(), rtp(1, mp::kAudioPayloadType));
  ASSERT_TRUE(quillory_testing::eventually([&] { return s.cap->size() == 2; }));
  // A MediaNack through the slot is served from the history.
  EXPECT_TRUE(mp::request_retransmit(*s.ctx.retransmit_slot, {1}));
  ASSERT_TRUE(quillory_testing::eventually([&] { return s.cap->size() == 3; }));

  // Without an audio port the audio destination has port 0: no host audio.
  req.audio_port = 0;
  auto quiet = open_media_destination(s.ctx, req);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->audio.port(), 0);
  EXPECT_EQ(s.ctx.tasks->value.size(), 4u);
}

TEST(MediaDestination, WithoutARuntimeThereIsNone) {
  Session s;
  s.ctx.runtime = nullptr;
  EXPECT_FALSE(open_media_destination(s.ctx, wire::StreamReq{}));
}

TEST(MediaDestination, DirectToTheViewer) {
  wire::StreamReq req;
  req.port = 5004;
  req.audio_port = 5006;
  const auto d = direct_destination(boost::asio::ip::make_address("fd00::7"), req);
  EXPECT_EQ(d.video, udp::endpoint(boost::asio::ip::make_address("fd00::7"), 5004));
  EXPECT_EQ(d.audio, udp::endpoint(boost::asio::ip::make_address("fd00::7"), 5006));
}

TEST(Announcement, StatsThenRotationThenTheAudioChild) {
  quillory_testing::TempDir dir;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  const fs::path ffmpeg = dir.path() / "ffmpeg";
  std::ofstream(ffmpeg) << "#!/bin/sh\nexec sleep 600\n";
  fs::permissions(ffmpeg, fs::perms::owner_all);
  Session s;
  wire::StreamReq req;
  req.transmit_audio = true;
  const MediaDest dest{.video = udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 40000),
                       .audio = udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 40002)};
  announce_stream(s.ctx, {.summary = "H.264 · 1080p", .detail = "Software (CPU) · 1080p"}, dest, req,
                  ffmpeg.string());
  auto first = s.data_rx.try_recv();
  auto second = s.data_rx.try_recv();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, wire::DataMsg(wire::data::Stats{.text = "H.264 · 1080p"}));
  EXPECT_TRUE(std::holds_alternative<wire::data::DisplayRotation>(*second));
  {
    std::lock_guard lock(s.ctx.children->mu);
    EXPECT_EQ(s.ctx.children->children.size(), 1u);
  }
  process::drain_procs(*s.ctx.children);
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace quillory::host::handlers
