#include "app/viewer/play/session_media.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "app/viewer/play/udp_listener_test_support.h"
#include "base/rt/clock.h"
#include "base/short_names.h"
#include "core/service/fec/rs_fec.h"
#include "core/service/fec/xor_fec.h"
#include "proto/wire.h"

namespace quillory::play::hold {
namespace {

using quillory_core::adapt::controller::ControllerParams;

std::vector<std::uint8_t> rtp(std::uint16_t seq, std::uint32_t ts, std::size_t body = 20) {
  std::vector<std::uint8_t> p = {0x80, 96, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
                                 static_cast<std::uint8_t>(ts >> 24), static_cast<std::uint8_t>(ts >> 16),
                                 static_cast<std::uint8_t>(ts >> 8), static_cast<std::uint8_t>(ts),
                                 0, 0, 0, 1};
  for (std::size_t i = 0; i < body; ++i) p.push_back(static_cast<std::uint8_t>(seq + i));
  return p;
}

Frame datagram(std::uint8_t kind, const std::vector<std::uint8_t>& payload) {
  Frame f{kind};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

std::uint16_t seq_of(const std::vector<std::uint8_t>& p) { return quillory_proto::wire::get_be16(&p[2]); }

class SessionMediaTest : public ::testing::Test {
 protected:
  rt::ManualClock clock;
  test::UdpListener video, audio;
  Controller controller{ControllerParams{.width = 1920, .height = 1080, .fps = 60, .max_kbps = 20000}};
  SessionMedia media{bind_forward_socket(), video.port, audio.port, clock};
};

TEST_F(SessionMediaTest, XorParityRepairsTheLostPacketAndTheRendererSeesEveryPacket) {
  quillory_core::service::fec::FecEncoder enc;
  enc.set_group_size(4);
  std::optional<std::vector<std::uint8_t>> parity;
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::uint16_t s = 10; s < 14; ++s) {
    sent.push_back(rtp(s, 9000));
    parity = enc.push(s, sent.back());
  }
  ASSERT_TRUE(parity);
  EXPECT_TRUE(media.receive(datagram(1, sent[0]), controller, true, 1).empty());
  EXPECT_TRUE(media.receive(datagram(1, sent[1]), controller, true, 1).empty());
  EXPECT_EQ(media.receive(datagram(1, sent[3]), controller, true, 1), (fec::NackList{12}));
  EXPECT_TRUE(media.recovery().is_missing(12));
  Frame par(parity->begin(), parity->end());  // kind byte 3 included
  ASSERT_EQ(par[0], 3);
  EXPECT_TRUE(media.receive(std::move(par), controller, true, 2).empty());
  std::vector<std::vector<std::uint8_t>> got;
  for (int i = 0; i < 4; ++i) {
    auto d = video.next();
    ASSERT_TRUE(d);
    got.push_back(*d);
  }
  EXPECT_EQ(got[3], sent[2]);  // the repaired packet, byte for byte
  std::set<std::uint16_t> seqs;
  for (auto& g : got) seqs.insert(seq_of(g));
  EXPECT_EQ(seqs, (std::set<std::uint16_t>{10, 11, 12, 13}));
  EXPECT_FALSE(media.recovery().is_missing(12));
  EXPECT_EQ(media.recovery().repaired(), 1u);
  EXPECT_NEAR(controller.fec_share(), 0.25f, 1e-6);
}

TEST_F(SessionMediaTest, ReedSolomonParityRepairsTwoLostPacketsOfABlock) {
  quillory_core::service::fec::RsFecEncoder enc;
  enc.set_ratio(0.5f);
  std::vector<std::vector<std::uint8_t>> sent, parity;
  for (std::uint16_t s = 20; s < 24; ++s) {
    sent.push_back(rtp(s, 12000));
    for (auto& p : enc.push(s, sent.back())) parity.push_back(std::move(p));
  }
  enc.flush(parity);
  ASSERT_GE(parity.size(), 2u);
  EXPECT_TRUE(media.receive(datagram(1, sent[0]), controller, true, 1).empty());
  EXPECT_EQ(media.receive(datagram(1, sent[3]), controller, true, 1), (fec::NackList{21, 22}));
  for (auto& p : parity) {
    Frame f(p.begin(), p.end());
    ASSERT_EQ(f[0], 4);  // kind byte 4 included
    EXPECT_TRUE(media.receive(std::move(f), controller, true, 2).empty());
  }
  std::set<std::uint16_t> seqs;
  std::vector<std::uint8_t> repaired21, repaired22;
  for (int i = 0; i < 4; ++i) {
    auto d = video.next();
    ASSERT_TRUE(d);
    seqs.insert(seq_of(*d));
    if (seq_of(*d) == 21) repaired21 = *d;
    if (seq_of(*d) == 22) repaired22 = *d;
  }
  EXPECT_EQ(seqs, (std::set<std::uint16_t>{20, 21, 22, 23}));
  EXPECT_EQ(repaired21, sent[1]);  // byte for byte
  EXPECT_EQ(repaired22, sent[2]);
  EXPECT_EQ(media.recovery().repaired(), 2u);
  EXPECT_FALSE(media.recovery().is_missing(21));
  EXPECT_FALSE(media.recovery().is_missing(22));
}

TEST_F(SessionMediaTest, GapGivesNackListOnlyWithTheFlag) {
  EXPECT_TRUE(media.receive(datagram(1, rtp(1, 0)), controller, true, 0).empty());
  EXPECT_EQ(media.receive(datagram(1, rtp(4, 0)), controller, true, 0), (fec::NackList{2, 3}));
  EXPECT_TRUE(media.receive(datagram(1, rtp(7, 0)), controller, false, 0).empty());
  EXPECT_TRUE(media.recovery().is_missing(5));
}

TEST_F(SessionMediaTest, JumpOf129ResetsAndJumpOf128DoesNot) {
  struct Case {
    std::uint16_t jump;
    bool reset;
  };
  for (const Case c : {Case{128, false}, Case{129, true}}) {
    SessionMedia m(bind_forward_socket(), video.port, audio.port, clock);
    Controller ctl{ControllerParams{}};
    (void)m.receive(datagram(1, rtp(100, 0)), ctl, true, 0);
    (void)m.receive(datagram(1, rtp(101, 3000)), ctl, true, 10);
    (void)m.receive(datagram(1, rtp(102, 6000)), ctl, true, 20);
    ASSERT_EQ(ctl.trendline().deltas(), 1u);
    const auto nacks = m.receive(datagram(1, rtp(static_cast<std::uint16_t>(102 + c.jump), 9000)), ctl, true, 30);
    EXPECT_EQ(m.frame_tracker().has_value(), !c.reset) << c.jump;
    EXPECT_EQ(ctl.trendline().deltas() == 0, c.reset) << c.jump;
    EXPECT_EQ(nacks.empty(), c.reset) << c.jump;  // 127 numbers missing without the reset
  }
  (void)video.pending();
}

TEST_F(SessionMediaTest, OnFrameOncePerFrameWithTheLastPacketsArrival) {
  // Frames of 3, 2 and 1 packets: the first two are reported, each when the
  // next frame's first packet arrives.
  std::uint16_t seq = 1;
  const std::vector<std::pair<std::uint32_t, int>> frames = {{0, 3}, {3000, 2}, {6000, 1}};
  double at = 0;
  std::vector<std::uint32_t> deltas;
  for (auto [ts, n] : frames) {
    for (int i = 0; i < n; ++i) {
      (void)media.receive(datagram(1, rtp(seq++, ts)), controller, true, at += 5);
      deltas.push_back(controller.trendline().deltas());
    }
  }
  // on_frame(0) at packet 4 keeps it as the first frame; on_frame(3000) at packet 6 is the first delta.
  EXPECT_EQ(deltas, (std::vector<std::uint32_t>{0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(media.frame_tracker(), (std::pair<std::uint32_t, double>{6000, 30}));
}

TEST_F(SessionMediaTest, ShortVideoIsForwardedUnreadAndAudioIsNotVideo) {
  const std::vector<std::uint8_t> tiny = {0xAA, 0xBB, 0xCC};
  (void)media.receive(datagram(1, tiny), controller, true, 0);
  EXPECT_EQ(video.next(), tiny);
  EXPECT_EQ(media.recovery().seen(), 0u);
  EXPECT_FALSE(media.frame_tracker());
  EXPECT_EQ(media.video_bytes(), 3u);

  const auto sound = rtp(50, 1);
  (void)media.receive(datagram(2, sound), controller, true, 0);
  EXPECT_EQ(audio.next(), sound);
  EXPECT_EQ(media.video_bytes(), 3u);
  EXPECT_EQ(media.recovery().seen(), 0u);
  EXPECT_FALSE(media.recovery().highest());
}

TEST_F(SessionMediaTest, WithoutSocketMediaIsStillObserved) {
  SessionMedia m(std::nullopt, video.port, audio.port, clock);
  (void)m.receive(datagram(1, rtp(1, 0)), controller, true, 0);
  EXPECT_EQ(m.receive(datagram(1, rtp(3, 0)), controller, true, 0), (fec::NackList{2}));
  EXPECT_EQ(video.pending(), 0u);
}

TEST(IsMedia, KindsOneToFourWithAPayload) {
  struct Case {
    Frame d;
    bool media;
  };
  for (const auto& c : {Case{{1, 0}, true}, Case{{4, 9}, true}, Case{{1}, false}, Case{{5, 0}, false},
                        Case{{0, 1}, false}, Case{{'"', 'P'}, false}}) {
    EXPECT_EQ(is_media(c.d), c.media);
  }
}

}  // namespace
}  // namespace quillory::play::hold
