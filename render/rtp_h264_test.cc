// The renderer's own H.264 RTP receive: packets made by the service's
// packetizer (capture/rtp.h) put back together, and a real stream decoded
// picture by picture.
#include "render/rtp_h264.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "base/proc/proc.h"
#include "capture/rtp.h"
#include "render/frame_route.h"
#include "render/stream/test_support.h"
#include "render/video.h"
#include "render/video_receive.h"
#include "testing/h264_clip.h"
#include "testing/rtp_sender.h"
#include "testing/temp_dir.h"

namespace rtp = quillory_capture::rtp;
namespace qr = quillory_render;
namespace dep = quillory_render::rtp_h264;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A unit of `size` bytes with NAL header `header`.
Bytes nal(std::size_t size, std::uint8_t header) {
  Bytes b{header};
  for (std::size_t i = 1; i < size; ++i) b.push_back(static_cast<std::uint8_t>(i * 7 + 1 + size));
  return b;
}

using quillory_render::stream::test_support::annex_b;

Bytes with_start_code(const Bytes& u) { return annex_b({u}); }

// Payload type 96, SSRC 0x12345678.
Bytes rtp_packet(std::uint16_t seq, std::uint32_t ts, bool marker, std::span<const std::uint8_t> payload) {
  return quillory_testing::rtp_datagram(96, seq, ts, 0x12345678, marker, payload);
}

// The packets the service's sender makes of one access unit.
std::vector<Bytes> packetize(const Bytes& access_unit, std::uint16_t& seq, std::uint32_t ts) {
  const auto units = rtp::split_nals(access_unit);
  rtp::packetization::PacketCursor cursor(units);
  rtp::packetization::Piece piece;
  std::vector<Bytes> out;
  while (cursor.next(piece)) {
    Bytes payload(piece.header.begin(), piece.header.begin() + piece.header_size);
    payload.insert(payload.end(), piece.payload.begin(), piece.payload.end());
    out.push_back(rtp_packet(seq++, ts, piece.marker, payload));
  }
  return out;
}

struct Seen {
  Bytes bytes;
  std::size_t after_packet;  // how many packets had been pushed when it came out
  bool last;
};

struct Feed {
  dep::Depacketizer d{{.reorder = 64, .max_delay_us = 100'000}};
  std::vector<Seen> seen;
  std::size_t pushed = 0;
  void push(const Bytes& p, std::uint64_t now_us = 0) {
    ++pushed;
    d.push(p, now_us, [this](const dep::Unit& u) {
      seen.push_back({Bytes(u.bytes.begin(), u.bytes.end()), pushed, u.last_of_access_unit});
    });
  }
  void expire(std::uint64_t now_us) {
    d.expire(now_us, [this](const dep::Unit& u) {
      seen.push_back({Bytes(u.bytes.begin(), u.bytes.end()), pushed, u.last_of_access_unit});
    });
  }
};

TEST(Depacketizer, UnitsSplitOverPacketsComeOutWholeAtTheirLastFragment) {
  const Bytes sps = nal(20, 0x67), pps = nal(6, 0x68), idr = nal(3000, 0x65), small = nal(400, 0x41);
  std::uint16_t seq = 65'530;  // the sequence wraps inside the unit
  const auto packets = packetize(annex_b({sps, pps, idr, small}), seq, 90'000);
  ASSERT_EQ(packets.size(), 6u) << "two whole units, three fragments, one whole unit";
  Feed r;
  for (const auto& p : packets) r.push(p);
  ASSERT_EQ(r.seen.size(), 4u);
  EXPECT_EQ(r.seen[0].bytes, with_start_code(sps));
  EXPECT_EQ(r.seen[1].bytes, with_start_code(pps));
  EXPECT_EQ(r.seen[2].bytes, with_start_code(idr));
  EXPECT_EQ(r.seen[2].after_packet, 5u) << "handed on with its end fragment, not with the next packet";
  EXPECT_EQ(r.seen[3].bytes, with_start_code(small));
  EXPECT_TRUE(r.seen[3].last) << "the marker closes the access unit";
  EXPECT_FALSE(r.seen[2].last);
}

TEST(Depacketizer, AggregatesGiveEachUnit) {
  const Bytes a = nal(30, 0x67), b = nal(5, 0x68), c = nal(100, 0x65);
  Bytes stap{0x78};
  for (const Bytes* u : {&a, &b, &c}) {
    stap.push_back(static_cast<std::uint8_t>(u->size() >> 8));
    stap.push_back(static_cast<std::uint8_t>(u->size()));
    stap.insert(stap.end(), u->begin(), u->end());
  }
  Bytes damaged = stap;
  damaged.resize(damaged.size() - 10);  // the last unit's size runs past the end
  Feed r;
  r.push(rtp_packet(1, 0, false, stap));
  r.push(rtp_packet(2, 0, true, damaged));
  ASSERT_EQ(r.seen.size(), 5u);
  EXPECT_EQ(r.seen[0].bytes, with_start_code(a));
  EXPECT_EQ(r.seen[1].bytes, with_start_code(b));
  EXPECT_EQ(r.seen[2].bytes, with_start_code(c));
  EXPECT_EQ(r.seen[3].bytes, with_start_code(a));
  EXPECT_EQ(r.seen[4].bytes, with_start_code(b));
}

// Each case: the order the packets of [a big unit in five fragments, a small
// unit] arrive in (indexes; missing ones are lost), and what comes out.
TEST(Depacketizer, ReorderingAndLoss) {
  const Bytes big = nal(5000, 0x41), small = nal(50, 0x41);
  struct Case {
    const char* name;
    std::vector<int> order;
    bool big_out;
    std::uint64_t dropped;
  };
  const Case cases[] = {
      {"in order", {0, 1, 2, 3, 4, 5}, true, 0},
      {"fragments swapped", {0, 2, 1, 4, 3, 5}, true, 0},
      {"start last", {1, 2, 3, 4, 0, 5}, true, 0},
      {"middle fragment lost", {0, 1, 3, 4, 5}, false, 1},
      {"first fragment lost", {1, 2, 3, 4, 5}, false, 1},
      {"end fragment lost", {0, 1, 2, 3, 5}, false, 1},
      {"repeated packets", {0, 1, 1, 2, 3, 0, 4, 5, 5}, true, 0},
  };
  for (const Case& c : cases) {
    std::uint16_t seq = 99;
    const auto lead = packetize(annex_b({small}), seq, 0);  // sets the stream's sequence
    auto packets = packetize(annex_b({big}), seq, 3000);
    auto tail = packetize(annex_b({small}), seq, 6000);
    packets.push_back(tail[0]);
    ASSERT_EQ(packets.size(), 6u);
    Feed r;
    r.push(lead[0], 1000);
    for (int i : c.order) r.push(packets[static_cast<std::size_t>(i)], 1000);
    r.expire(1000 + 100'000);  // the wait for the missing packet is over
    std::vector<Bytes> out;
    for (const auto& s : r.seen) out.push_back(s.bytes);
    std::vector<Bytes> want{with_start_code(small)};
    if (c.big_out) want.push_back(with_start_code(big));
    want.push_back(with_start_code(small));
    EXPECT_EQ(out, want) << c.name;
    EXPECT_EQ(r.d.dropped_units(), c.dropped) << c.name;
  }
}

TEST(Depacketizer, AGapIsGivenUpAfterTheDelayOrWhenTheQueueIsFull) {
  std::uint16_t seq = 7;
  std::vector<Bytes> packets;
  for (std::uint32_t i = 0; i < 80; ++i) {
    for (auto& p : packetize(annex_b({nal(40, 0x41)}), seq, i * 3000)) packets.push_back(std::move(p));
  }
  Feed r;
  r.push(packets[0], 0);
  for (std::size_t i = 2; i < 10; ++i) r.push(packets[i], 10);
  EXPECT_EQ(r.seen.size(), 1u) << "waiting for packet 1";
  EXPECT_EQ(r.d.next_expiry_us(), 100'010u);
  r.expire(100'009);
  EXPECT_EQ(r.seen.size(), 1u);
  r.expire(100'010);
  EXPECT_EQ(r.seen.size(), 9u);
  EXPECT_EQ(r.d.lost_packets(), 1u);
  EXPECT_EQ(r.d.next_expiry_us(), 0u);
  // Packet 10 lost: 64 packets wait, the 65th gives the gap up.
  for (std::size_t i = 11; i < 11 + 64; ++i) r.push(packets[i % packets.size()], 200'000);
  EXPECT_EQ(r.seen.size(), 9u);
  r.push(packets[75 % packets.size()], 200'000);
  EXPECT_GT(r.seen.size(), 9u);
  EXPECT_EQ(r.d.lost_packets(), 2u);
}

// ---- A real stream through the decode thread --------------------------------

constexpr int kPort = 5004;

int udp_to_loopback() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

void send_packets(int fd, const std::vector<Bytes>& packets, const std::set<std::size_t>& skip = {}) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (skip.contains(i)) continue;
    ::sendto(fd, packets[i].data(), packets[i].size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
}

// The decode thread on an SDP for kPort written into `dir`, and the stream
// sent to it: the packets of one access unit after another, numbered on from
// `first_seq`, 3000 ticks apart.
struct Decoding {
  qr::RendererState state;
  quillory_base::rt::Thread thread;
  quillory_base::proc::Fd fd{udp_to_loopback()};
  std::uint16_t seq;
  std::uint32_t ts = 0;
  std::size_t taken = 0;
  Decoding(const std::filesystem::path& dir, std::uint16_t first_seq) : seq(first_seq) {
    quillory_testing::write_h264_sdp(dir / "video.sdp", kPort);
    qr::mbx().clear();
    thread = qr::video::start_decode(state, (dir / "video.sdp").string());
  }
  ~Decoding() {
    thread = {};
    qr::video::STOP = false;
    qr::mbx().clear();
  }
  // The packets of the next access unit.
  std::vector<Bytes> packets_of(const Bytes& unit) { return packetize(unit, seq, ts += 3000); }
  void send(const std::vector<Bytes>& packets, const std::set<std::size_t>& skip = {}) {
    send_packets(fd.get(), packets, skip);
  }
  // Waits for one more decoded picture; false when none came in time.
  bool next_picture(std::chrono::milliseconds limit) {
    if (!qr::mbx().wait_for(limit)) return false;
    qr::mbx().take_paced([](std::size_t) { return std::size_t{0}; });
    ++taken;
    return true;
  }
  // Sends the clip's first access unit until a picture comes out.
  bool first_picture(const Bytes& key) {
    for (int i = 0; i < 300; ++i) {
      send(packets_of(key));
      if (next_picture(100ms)) return true;
    }
    return false;
  }
};

// The access units of `frames` pictures of the test pattern at 1280x720, encoded for low latency.
std::vector<Bytes> clip(const quillory_testing::TempDir& dir, int frames) {
  return quillory_testing::h264_access_units(dir.path() / "clip.h264", "testsrc2=size=1280x720:rate=30",
                                             frames, "-preset ultrafast -tune zerolatency");
}

// Each access unit's picture is out of the decoder before any packet of the
// next one is sent: no unit waits for its successor, and key frames whose
// units span many packets decode.
TEST(DirectReceive, EachPictureDecodesBeforeTheNextIsSent) {
  quillory_testing::TempDir dir;
  // Key frames of many packets, other pictures of several.
  const auto units = clip(dir, 30);
  ASSERT_EQ(units.size(), 30u);
  ASSERT_GT(units[0].size(), 10 * rtp::kMaxPayload) << "the key frame spans many packets";
  Decoding dec(dir.path(), 40'000);
  ASSERT_TRUE(dec.first_picture(units[0]));
  for (std::size_t i = 1; i < units.size(); ++i) {
    dec.send(dec.packets_of(units[i]));
    ASSERT_TRUE(dec.next_picture(10s)) << "picture " << i << " waits for the next access unit";
  }
}

// A middle fragment of a picture lost: that picture's unit never reaches the
// decoder, and the pictures after it come out as before.
TEST(DirectReceive, AMiddleFragmentLostDropsItsUnitAndTheStreamGoesOn) {
  quillory_testing::TempDir dir;
  const auto units = clip(dir, 20);
  ASSERT_EQ(units.size(), 20u);
  Decoding dec(dir.path(), 1'000);
  ASSERT_TRUE(dec.first_picture(units[0]));
  std::size_t damaged = 0;
  for (std::size_t i = 1; i < units.size(); ++i) {
    auto packets = dec.packets_of(units[i]);
    if (damaged == 0 && packets.size() >= 3) {
      damaged = i;
      dec.send(packets, {packets.size() / 2});
      continue;  // its picture may or may not come out, concealed
    }
    dec.send(packets);
    ASSERT_TRUE(dec.next_picture(10s)) << "picture " << i << " after the loss in picture " << damaged;
  }
  ASSERT_NE(damaged, 0u) << "no picture of three packets or more";
}

}  // namespace
