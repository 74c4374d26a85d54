// Runs in a private network namespace (loopback only). The forwarder sends
// into a recording stand-in for the session; plain sockets (and a real
// ffmpeg) feed its intakes.
#include "desktop_helper/unix/host/forward.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/connection/error.h"
#include "core/service/media.h"
#include "core/service/media/forward_test_support.h"
#include "desktop_helper/unix/host/backend.h"
#include "proto/wire.h"
#include "testing/child.h"
#include "testing/eventually.h"
#include "testing/udp.h"

namespace quillory_desktop_helper::unix::host::forward {
namespace {

namespace smedia = quillory_core::service::media;
using quillory_testing::eventually;
using quillory_testing::LoopbackSender;
using quillory_testing::udp_port_free;
using quillory_core::service::media::test_support::capture_send;
using quillory_core::service::media::test_support::CapturedFrames;
using quillory_core::service::media::test_support::frame_seq;
using Bytes = std::vector<std::uint8_t>;

Bytes rtp(std::uint16_t seq, std::size_t payload = 100, std::uint8_t second = kVideoPayloadType) {
  Bytes p(12 + payload, 0xAB);
  p[0] = 0x80;
  p[1] = second;
  p[2] = static_cast<std::uint8_t>(seq >> 8);
  p[3] = static_cast<std::uint8_t>(seq);
  return p;
}

struct Rig {
  rt::Runtime runtime{{.worker_threads = 2, .name = "fwdtest"}};
  // What the forwarder sent into the "session".
  std::shared_ptr<CapturedFrames> sink = std::make_shared<CapturedFrames>();
  std::optional<rt::Sender<NackList>> nacks;
  std::optional<Forwarder> fwd;
  LoopbackSender video_tx, audio_tx;

  Rig() {
    auto [tx, rx] = nack_channel();
    nacks.emplace(std::move(tx));
    Send send = [s = sink](Frame f) { return capture_send(s, std::move(f)); };
    fwd = runtime.block_on(start_with(std::move(send), std::move(rx)));
  }
  ~Rig() {
    fwd.reset();
    nacks.reset();
  }
  void video(const Bytes& p) { EXPECT_TRUE(video_tx.send(fwd->video_port, p)); }
  void audio(const Bytes& p) { EXPECT_TRUE(audio_tx.send(fwd->audio_port, p)); }
  bool frames(std::size_t n) {
    return eventually([&] { return sink->size() >= n; });
  }
  void nack(NackList l) { ASSERT_TRUE(request_resend(*nacks, std::move(l))); }
};

TEST(Forward, StartsWithTwoLoopbackPorts) {
  Rig rig;
  ASSERT_TRUE(rig.fwd);
  EXPECT_NE(rig.fwd->video_port, 0);
  EXPECT_NE(rig.fwd->audio_port, 0);
  EXPECT_NE(rig.fwd->video_port, rig.fwd->audio_port);
  EXPECT_FALSE(udp_port_free(rig.fwd->video_port));
  EXPECT_FALSE(udp_port_free(rig.fwd->audio_port));
}

TEST(Forward, OnlyRtpVersion2OfTheStreamsPayloadTypeIsForwarded) {
  struct Case {
    const char* name;
    bool audio_port;
    Bytes packet;
    bool forwarded;
  };
  Bytes v1 = rtp(1);
  v1[0] = 0x40;
  Bytes v3 = rtp(1);
  v3[0] = 0xC0;
  const std::vector<Case> cases = {
      {"12 bytes: a header without payload", false, rtp(1, 0), false},
      {"13 bytes", false, rtp(1, 1), true},
      {"marker bit with type 96", false, rtp(1, 100, 0xE0), true},
      {"type 97 on the video port", false, rtp(1, 100, kAudioPayloadType), false},
      {"version 1", false, v1, false},
      {"version 3", false, v3, false},
      {"type 97 on the audio port", true, rtp(1, 100, kAudioPayloadType), true},
      {"marker bit with type 97", true, rtp(1, 100, 0x80 | kAudioPayloadType), true},
      {"type 96 on the audio port", true, rtp(1, 100, kVideoPayloadType), false},
      {"12 bytes of audio", true, rtp(1, 0, kAudioPayloadType), false},
  };
  Rig rig;
  ASSERT_TRUE(rig.fwd);
  std::uint16_t sentinel = 1000;
  for (const auto& c : cases) {
    const std::size_t before = rig.sink->size();
    const Bytes marker = rtp(sentinel++, 20, c.audio_port ? kAudioPayloadType : kVideoPayloadType);
    if (c.audio_port) {
      rig.audio(c.packet);
      rig.audio(marker);
    } else {
      rig.video(c.packet);
      rig.video(marker);
    }
    // The marker follows the case on the same intake, so once it is through
    // the case has been decided.
    ASSERT_TRUE(eventually([&] {
      auto all = rig.sink->copy();
      return !all.empty() && all.back().size() == marker.size() + 1 && frame_seq(all.back()) == sentinel - 1;
    })) << c.name;
    const auto all = rig.sink->copy();
    ASSERT_EQ(all.size() - before, c.forwarded ? 2u : 1u) << c.name;
    if (c.forwarded) {
      const Bytes& f = all[before];
      EXPECT_EQ(f[0], c.audio_port ? smedia::kAudioKind : smedia::kVideoKind) << c.name;
      EXPECT_EQ(Bytes(f.begin() + 1, f.end()), c.packet) << c.name;
    }
  }
}

TEST(Forward, ResendsOncePerNumberInTheOrderFirstSent) {
  Rig rig;
  ASSERT_TRUE(rig.fwd);
  for (std::uint16_t s = 1; s <= 5; ++s) rig.video(rtp(s));
  ASSERT_TRUE(rig.frames(5));
  rig.nack({4, 2, 4, 9, 2});
  rig.nack({5});  // reports are handled in order: its resend ends the first one's
  ASSERT_TRUE(rig.frames(8));
  EXPECT_EQ(rig.sink->seqs(5), (std::vector<std::uint16_t>{2, 4, 5}));
  for (const auto& f : rig.sink->copy()) EXPECT_EQ(f[0], smedia::kVideoKind);
}

TEST(Forward, NumbersOlderThanTheHistoryResendNothing) {
  Rig rig;
  ASSERT_TRUE(rig.fwd);
  const std::uint16_t total = kHistoryPackets + 6;
  for (std::uint16_t s = 0; s < total; ++s) rig.video(rtp(s, 20));
  ASSERT_TRUE(rig.frames(total));
  rig.nack({0, 1, 2, 3, 4, 5});
  rig.nack({6, static_cast<std::uint16_t>(total - 1)});  // the oldest kept and the newest
  ASSERT_TRUE(rig.frames(total + 2));
  EXPECT_EQ(rig.sink->seqs(total), (std::vector<std::uint16_t>{6, static_cast<std::uint16_t>(total - 1)}));
}

TEST(Forward, AudioIsNeverResent) {
  Rig rig;
  ASSERT_TRUE(rig.fwd);
  rig.audio(rtp(7, 50, kAudioPayloadType));
  ASSERT_TRUE(rig.frames(1));
  rig.video(rtp(8));
  ASSERT_TRUE(rig.frames(2));
  rig.nack({7});
  rig.nack({8});
  ASSERT_TRUE(rig.frames(3));
  const auto all = rig.sink->copy();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0][0], smedia::kAudioKind);
  EXPECT_EQ(all[2][0], smedia::kVideoKind);
  EXPECT_EQ(frame_seq(all[2]), 8);
}

TEST(Forward, BothPortsCloseOnceTheForwarderIsDropped) {
  Rig rig;
  ASSERT_TRUE(rig.fwd);
  const auto video = rig.fwd->video_port;
  const auto audio = rig.fwd->audio_port;
  rig.video(rtp(1));
  ASSERT_TRUE(rig.frames(1));
  rig.fwd.reset();  // what the stream thread does as it ends
  EXPECT_TRUE(eventually([&] { return udp_port_free(video) && udp_port_free(audio); }));
  LoopbackSender late;
  EXPECT_TRUE(late.send(video, rtp(2)));
  EXPECT_TRUE(late.send(audio, rtp(3, 10, kAudioPayloadType)));
  EXPECT_EQ(rig.sink->size(), 1u);
}

TEST(Forward, TheTaskEndsWhenTheNackSenderGoesOrALiveSendFails) {
  for (const bool by_send : {false, true}) {
    Rig rig;
    ASSERT_TRUE(rig.fwd);
    const auto video = rig.fwd->video_port;
    const auto audio = rig.fwd->audio_port;
    if (by_send) {
      {
        std::lock_guard lock(rig.sink->mu);
        rig.sink->fail = true;
      }
      rig.video(rtp(1));
    } else {
      rig.nacks.reset();
    }
    EXPECT_TRUE(eventually([&] { return rig.fwd->task.is_finished(); })) << by_send;
    EXPECT_TRUE(eventually([&] { return udp_port_free(video) && udp_port_free(audio); })) << by_send;
  }
}

TEST(Forward, CarriesARealEncodersStream) {
  Rig rig;
  ASSERT_TRUE(rig.fwd);
  const std::string url = "rtp://127.0.0.1:" + std::to_string(rig.fwd->video_port) + "?pkt_size=1200";
  auto ffmpeg = quillory_testing::Child::spawn({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                                "testsrc2=size=320x240:rate=30", "-frames:v", "30", "-c:v", "libx264",
                                                "-preset", "ultrafast", "-tune", "zerolatency", "-payload_type", "96",
                                                "-f", "rtp", url});
  ASSERT_TRUE(ffmpeg) << ffmpeg.error();
  ASSERT_TRUE(rig.frames(30));
  std::uint16_t last = 0;
  bool first = true;
  for (const auto& f : rig.sink->copy()) {
    EXPECT_EQ(f[0], smedia::kVideoKind);
    EXPECT_LE(f.size(), kMaxDatagram + 1);
    EXPECT_EQ(f[2] & 0x7F, kVideoPayloadType);
    if (!first) EXPECT_EQ(frame_seq(f), static_cast<std::uint16_t>(last + 1));
    last = frame_seq(f);
    first = false;
  }
  rig.nack({last});
  ASSERT_TRUE(eventually([&] {
    auto s = rig.sink->seqs();
    return s.size() >= 2 && std::count(s.begin(), s.end(), last) == 2;
  }));
}

}  // namespace
}  // namespace quillory_desktop_helper::unix::host::forward
