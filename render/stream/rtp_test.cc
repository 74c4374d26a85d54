// The reorder buffer and the depacketizer on hand-made packets: the orders,
// losses, repeats and stream changes a network and a sender produce.
#include "render/stream/rtp.h"
#include "render/stream/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace quillory_render::stream::rtp {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kSsrc = 0x12345678;
constexpr Duration kWait = 250ms;
const Instant kT0{std::chrono::hours(1)};

struct Packet {
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  bool marker = false;
  Bytes payload;
  std::uint32_t ssrc = kSsrc;
  std::uint8_t padding = 0;  // bytes of padding, counted in the last one
  std::size_t csrcs = 0;
  std::size_t extension_words = 0;  // with the extension bit when above 0
};

Bytes make(const Packet& p) {
  Bytes b{static_cast<std::uint8_t>(0x80 | (p.padding ? 0x20 : 0) | (p.extension_words ? 0x10 : 0) | p.csrcs),
          static_cast<std::uint8_t>((p.marker ? 0x80 : 0) | 96),
          static_cast<std::uint8_t>(p.seq >> 8),
          static_cast<std::uint8_t>(p.seq),
          static_cast<std::uint8_t>(p.ts >> 24),
          static_cast<std::uint8_t>(p.ts >> 16),
          static_cast<std::uint8_t>(p.ts >> 8),
          static_cast<std::uint8_t>(p.ts),
          static_cast<std::uint8_t>(p.ssrc >> 24),
          static_cast<std::uint8_t>(p.ssrc >> 16),
          static_cast<std::uint8_t>(p.ssrc >> 8),
          static_cast<std::uint8_t>(p.ssrc)};
  for (std::size_t i = 0; i < p.csrcs; ++i) b.insert(b.end(), {0xc0, 0xc1, 0xc2, static_cast<std::uint8_t>(i)});
  if (p.extension_words) {
    b.insert(b.end(), {0xbe, 0xde, 0x00, static_cast<std::uint8_t>(p.extension_words)});
    for (std::size_t i = 0; i < 4 * p.extension_words; ++i) b.push_back(0xee);
  }
  b.insert(b.end(), p.payload.begin(), p.payload.end());
  for (std::uint8_t i = 1; i < p.padding; ++i) b.push_back(0);
  if (p.padding) b.push_back(p.padding);
  return b;
}

std::uint16_t seq_of(const Bytes& b) { return static_cast<std::uint16_t>((b[2] << 8) | b[3]); }

std::vector<std::uint16_t> seqs(const std::vector<Bytes>& packets) {
  std::vector<std::uint16_t> out;
  for (const auto& p : packets) out.push_back(seq_of(p));
  return out;
}

// A NAL unit of `size` bytes behind header byte(s) `header`.
Bytes nal(std::initializer_list<std::uint8_t> header, std::size_t size) {
  Bytes b(header);
  while (b.size() < size) b.push_back(static_cast<std::uint8_t>(b.size() * 13 + 3));
  return b;
}

using test_support::annex_b;

// FU-A payloads of an H.264 NAL unit, `pieces` of them.
std::vector<Bytes> fu_a(const Bytes& unit, std::size_t pieces) {
  std::vector<Bytes> out;
  const std::size_t body = unit.size() - 1, step = (body + pieces - 1) / pieces;
  for (std::size_t at = 0; at < body; at += step) {
    const std::size_t n = std::min(step, body - at);
    std::uint8_t fu = unit[0] & 0x1f;
    if (at == 0) fu |= 0x80;
    if (at + n == body) fu |= 0x40;
    Bytes p{static_cast<std::uint8_t>((unit[0] & 0xe0) | 28), fu};
    p.insert(p.end(), unit.begin() + 1 + static_cast<std::ptrdiff_t>(at),
             unit.begin() + 1 + static_cast<std::ptrdiff_t>(at + n));
    out.push_back(std::move(p));
  }
  return out;
}

// An HEVC fragmentation unit's payloads (two-byte header).
std::vector<Bytes> hevc_fu(const Bytes& unit, std::size_t pieces) {
  std::vector<Bytes> out;
  const std::size_t body = unit.size() - 2, step = (body + pieces - 1) / pieces;
  const std::uint8_t type = (unit[0] >> 1) & 0x3f;
  for (std::size_t at = 0; at < body; at += step) {
    const std::size_t n = std::min(step, body - at);
    std::uint8_t fu = type;
    if (at == 0) fu |= 0x80;
    if (at + n == body) fu |= 0x40;
    Bytes p{static_cast<std::uint8_t>((unit[0] & 0x81) | (49 << 1)), unit[1], fu};
    p.insert(p.end(), unit.begin() + 2 + static_cast<std::ptrdiff_t>(at),
             unit.begin() + 2 + static_cast<std::ptrdiff_t>(at + n));
    out.push_back(std::move(p));
  }
  return out;
}

// An aggregate: `header` then each unit behind its 16-bit size.
Bytes aggregate(Bytes header, std::initializer_list<Bytes> units) {
  for (const auto& u : units) {
    header.push_back(static_cast<std::uint8_t>(u.size() >> 8));
    header.push_back(static_cast<std::uint8_t>(u.size()));
    header.insert(header.end(), u.begin(), u.end());
  }
  return header;
}

// ---- Reorder ----------------------------------------------------------------

struct Reordering {
  Reorder<Bytes> reorder{512};
  std::vector<Bytes> out;
  using Placed = Reorder<Bytes>::Placed;
  Placed push(std::uint16_t seq, Duration at = 0ms, std::uint32_t ssrc = kSsrc) {
    return reorder.push_into(make({.seq = seq, .payload = {0x41}, .ssrc = ssrc}), kT0 + at, kWait, out);
  }
  std::vector<std::uint16_t> take() {
    auto s = seqs(out);
    out.clear();
    return s;
  }
};

TEST(Reorder, APacketAheadWaitsForTheOneBeforeIt) {
  Reordering r;
  EXPECT_EQ(r.push(1), Reordering::Placed::Released);
  EXPECT_EQ(r.take(), (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(r.push(3), Reordering::Placed::Queued);
  EXPECT_EQ(r.take(), (std::vector<std::uint16_t>{}));
  EXPECT_EQ(r.push(2), Reordering::Placed::Released);
  EXPECT_EQ(r.take(), (std::vector<std::uint16_t>{2, 3}));
}

TEST(Reorder, AGapIsGivenUpOnceTheHeadWaitedTheMaximum) {
  Reordering r;
  r.push(1, 0ms);
  r.push(3, 10ms);
  r.push(4, 200ms);
  r.push(6, 259ms);
  EXPECT_EQ(r.take(), (std::vector<std::uint16_t>{1})) << "3 has waited 249 ms";
  r.push(7, 260ms);
  EXPECT_EQ(r.take(), (std::vector<std::uint16_t>{3, 4})) << "2 given up; 6 waits for 5, received 1 ms ago";
  EXPECT_EQ(r.reorder.expected(), 5);
  r.reorder.give_up_gap(r.out);  // the owner's own time-out check
  EXPECT_EQ(r.take(), (std::vector<std::uint16_t>{6, 7}));
  EXPECT_TRUE(r.reorder.queue().empty());
}

TEST(Reorder, AFullQueueGivesTheGapUpAtOnce) {
  Reordering r;
  r.push(1);
  for (std::uint16_t s = 3; s < 3 + 511; ++s) r.push(s);
  EXPECT_EQ(r.take(), (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(r.reorder.queue().size(), 511u);
  r.push(3 + 511);
  const auto out = r.take();
  ASSERT_EQ(out.size(), 512u) << "the 512th queued packet gives 2 up";
  EXPECT_EQ(out.front(), 3);
  EXPECT_EQ(out.back(), 514);
  EXPECT_TRUE(r.reorder.queue().empty());
}

TEST(Reorder, RepeatsOfQueuedPacketsAreDroppedAndOfReleasedOnesHandedOn) {
  Reordering r;
  r.push(10);
  r.push(12);
  EXPECT_EQ(r.push(12), Reordering::Placed::Duplicate);
  EXPECT_EQ(r.push(10), Reordering::Placed::Behind);
  EXPECT_EQ(r.take(), (std::vector<std::uint16_t>{10, 10}));
  r.push(11);
  EXPECT_EQ(r.take(), (std::vector<std::uint16_t>{11, 12})) << "12 once";
}

TEST(Reorder, SequenceNumbersWrapInOrder) {
  Reordering r;
  for (std::uint16_t s : {65534, 0, 65535, 1}) r.push(s);
  EXPECT_EQ(r.take(), (std::vector<std::uint16_t>{65534, 65535, 0, 1}));
}

TEST(Reorder, ANewSsrcHandsOnTheOldQueueAndLatePacketsOfTheOldStream) {
  Reordering r;
  r.push(100);
  r.push(103);
  r.push(102);
  EXPECT_EQ(r.take(), (std::vector<std::uint16_t>{100}));
  EXPECT_EQ(r.push(7, 0ms, 0xabcd), Reordering::Placed::Released);
  EXPECT_EQ(r.take(), (std::vector<std::uint16_t>{102, 103, 7})) << "the old queue in its order, then the new stream";
  EXPECT_EQ(r.push(101), Reordering::Placed::Passed) << "late, of the old SSRC";
  EXPECT_EQ(r.take(), (std::vector<std::uint16_t>{101}));
  r.push(9, 0ms, 0xabcd);
  r.push(8, 0ms, 0xabcd);
  EXPECT_EQ(r.take(), (std::vector<std::uint16_t>{8, 9}));
}

TEST(Reorder, PacketsTooShortForAHeaderPassUnchanged) {
  Reorder<Bytes> reorder(512);
  std::vector<Bytes> out;
  EXPECT_EQ(reorder.push_into(Bytes{0x80, 0x60, 0, 1}, kT0, kWait, out), Reorder<Bytes>::Placed::Passed);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_FALSE(reorder.expected());
}

TEST(Reorder, FlushHandsOnEverythingInOrderGapsGivenUp) {
  Reordering r;
  r.push(1);
  for (std::uint16_t s : {9, 5, 4, 7}) r.push(s);
  r.take();
  r.reorder.flush(r.out);
  EXPECT_EQ(r.take(), (std::vector<std::uint16_t>{4, 5, 7, 9}));
}

// ---- Depacketizer -----------------------------------------------------------

const Bytes kSps = nal({0x67, 0x42, 0xc0, 0x1e}, 12);
const Bytes kPps = nal({0x68, 0xce}, 5);
const Bytes kIdr = nal({0x65, 0x88}, 3000);
const Bytes kSlice = nal({0x41, 0x9a}, 900);

struct Depacketizing {
  Depacketizer d{Codec::H264};
  std::vector<AccessUnit> units;
  void push(const Packet& p) {
    if (auto u = d.push(make(p))) units.push_back(std::move(*u));
  }
};

// One packet per payload, the marker on the last, sequence numbers from `seq` on.
std::vector<Packet> frame(std::uint16_t& seq, std::uint32_t ts, const std::vector<Bytes>& payloads) {
  std::vector<Packet> out;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    out.push_back({.seq = seq++, .ts = ts, .marker = i + 1 == payloads.size(), .payload = payloads[i]});
  }
  return out;
}

std::vector<Bytes> key_payloads() {
  std::vector<Bytes> p{aggregate({0x78}, {kSps, kPps})};
  for (auto& f : fu_a(kIdr, 3)) p.push_back(f);
  return p;
}
std::vector<Bytes> delta_payloads() { return fu_a(kSlice, 2); }

TEST(Depacketizer, AStapAWithParameterSetsAndAnIdrGiveOneKeyUnit) {
  Depacketizing r;
  std::uint16_t seq = 1;
  for (const auto& p : frame(seq, 3000, key_payloads())) r.push(p);
  ASSERT_EQ(r.units.size(), 1u);
  EXPECT_TRUE(r.units[0].key);
  EXPECT_EQ(r.units[0].rtp_timestamp, 3000u);
  EXPECT_EQ(r.units[0].data, annex_b({kSps, kPps, kIdr}));
  EXPECT_FALSE(r.d.need_key());
}

TEST(Depacketizer, UnitsBeforeTheFirstKeyFrameAreDropped) {
  Depacketizing r;
  std::uint16_t seq = 1;
  for (const auto& p : frame(seq, 0, delta_payloads())) r.push(p);
  EXPECT_TRUE(r.units.empty());
  EXPECT_TRUE(r.d.need_key());
  for (const auto& p : frame(seq, 3000, key_payloads())) r.push(p);
  for (const auto& p : frame(seq, 6000, delta_payloads())) r.push(p);
  ASSERT_EQ(r.units.size(), 2u);
  EXPECT_FALSE(r.units[1].key);
  EXPECT_EQ(r.units[1].data, annex_b({kSlice}));
}

// Each case: which packet of [key frame, delta frame, delta frame, key frame,
// delta frame] is lost or repeated, and which frames come out.
TEST(Depacketizer, LossRepeatsAndLateness) {
  struct Case {
    const char* name;
    std::vector<int> order;  // packet indexes in arrival order
    std::vector<int> frames_out;
  };
  // Packets: key 0-3, delta 4-5, delta 6-7, key 8-11, delta 12-13.
  const Case cases[] = {
      {"all in order", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, {0, 1, 2, 3, 4}},
      {"a delta frame's first packet lost", {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13}, {0, 3, 4}},
      {"a key frame's middle fragment lost", {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, {3, 4}},
      {"repeats of released packets", {0, 1, 1, 2, 3, 3, 4, 5, 4, 6, 7, 8, 9, 10, 11, 12, 13}, {0, 1, 2, 3, 4}},
      {"a late packet after its successor", {0, 1, 2, 3, 5, 4, 6, 7, 8, 9, 10, 11, 12, 13}, {0, 3, 4}},
      {"the second key frame's start lost", {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    std::uint16_t seq = 65'530;  // wraps inside the second frames
    std::vector<Packet> all;
    const std::vector<std::vector<Bytes>> frames{key_payloads(), delta_payloads(), delta_payloads(), key_payloads(),
                                                 delta_payloads()};
    for (std::size_t f = 0; f < frames.size(); ++f) {
      for (auto& p : frame(seq, static_cast<std::uint32_t>(f * 3000), frames[f])) all.push_back(p);
    }
    ASSERT_EQ(all.size(), 14u);
    Depacketizing r;
    for (int i : c.order) r.push(all[static_cast<std::size_t>(i)]);
    std::vector<int> out;
    for (const auto& u : r.units) out.push_back(static_cast<int>(u.rtp_timestamp / 3000));
    EXPECT_EQ(out, c.frames_out) << c.name;
  }
}

// A key frame of several slices whose first slice lost a packet: the slices
// after the loss are key slices too, but the frame is not whole.
TEST(Depacketizer, AKeyFrameThatLostASliceIsNotHandedOn) {
  Depacketizing r;
  std::uint16_t seq = 1;
  for (const auto& p : frame(seq, 0, key_payloads())) r.push(p);
  const Bytes idr_a = nal({0x65, 0x88}, 2000), idr_b = nal({0x65, 0x88, 0x40}, 2000);
  std::vector<Bytes> sliced{aggregate({0x78}, {kSps, kPps})};
  for (auto& f : fu_a(idr_a, 3)) sliced.push_back(f);
  for (auto& f : fu_a(idr_b, 3)) sliced.push_back(f);
  const auto packets = frame(seq, 3000, sliced);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (i != 2) r.push(packets[i]);
  }
  for (const auto& p : frame(seq, 6000, delta_payloads())) r.push(p);
  ASSERT_EQ(r.units.size(), 1u) << "only the first key frame";
  EXPECT_TRUE(r.d.need_key());
  for (const auto& p : frame(seq, 9000, sliced)) r.push(p);
  ASSERT_EQ(r.units.size(), 2u);
  EXPECT_EQ(r.units[1].data, annex_b({kSps, kPps, idr_a, idr_b}));
}

TEST(Depacketizer, FragmentsWhoseStartWasLostAreIgnored) {
  Depacketizing r;
  std::uint16_t seq = 1;
  for (const auto& p : frame(seq, 0, key_payloads())) r.push(p);
  // A new SSRC whose first packets are the tail of a fragmented unit.
  auto tail = fu_a(kIdr, 3);
  r.push({.seq = 500, .ts = 3000, .payload = tail[1], .ssrc = 0x999});
  r.push({.seq = 501, .ts = 3000, .payload = tail[2], .ssrc = 0x999});
  r.push({.seq = 502, .ts = 3000, .marker = true, .payload = kSps, .ssrc = 0x999});
  ASSERT_EQ(r.units.size(), 2u);
  EXPECT_EQ(r.units[1].data, annex_b({kSps})) << "the fragments without start left nothing behind";
}

TEST(Depacketizer, ANewSsrcDropsThePartialUnitAndLatePacketsOfTheOldOne) {
  Depacketizing r;
  std::uint16_t seq = 1;
  for (const auto& p : frame(seq, 0, key_payloads())) r.push(p);
  const auto delta = frame(seq, 3000, delta_payloads());
  r.push(delta[0]);  // a partial unit of the old stream
  std::uint16_t other = 9000;
  auto key = frame(other, 90'000, key_payloads());
  for (auto& p : key) p.ssrc = 0x777;
  r.push(key[0]);
  EXPECT_TRUE(r.d.need_key());
  r.push(delta[1]);  // late, of the old stream
  for (std::size_t i = 1; i < key.size(); ++i) r.push(key[i]);
  ASSERT_EQ(r.units.size(), 2u);
  EXPECT_EQ(r.units[1].rtp_timestamp, 90'000u);
  EXPECT_EQ(r.units[1].data, annex_b({kSps, kPps, kIdr}));
}

TEST(Depacketizer, PaddingCsrcsAndExtensionsAreNotPayload) {
  Depacketizing plain, dressed;
  std::uint16_t a = 1, b = 1;
  for (const auto& p : frame(a, 0, key_payloads())) plain.push(p);
  for (auto p : frame(b, 0, key_payloads())) {
    p.padding = 7;
    p.csrcs = 2;
    p.extension_words = 3;
    dressed.push(p);
  }
  ASSERT_EQ(plain.units.size(), 1u);
  ASSERT_EQ(dressed.units.size(), 1u);
  EXPECT_EQ(dressed.units[0].data, plain.units[0].data);
}

TEST(Depacketizer, APacketWithMorePaddingThanBytesCountsAsLost) {
  Depacketizing r;
  std::uint16_t seq = 1;
  for (const auto& p : frame(seq, 0, key_payloads())) r.push(p);
  const auto delta = frame(seq, 3000, {nal({0x41, 0x9a}, 20), nal({0x41, 0x9b}, 20)});
  Bytes bad = make(delta[0]);
  bad[0] |= 0x20;
  bad.back() = 200;
  EXPECT_FALSE(r.d.push(bad));
  r.push(delta[1]);
  for (const auto& p : frame(seq, 6000, key_payloads())) r.push(p);
  ASSERT_EQ(r.units.size(), 2u);
  EXPECT_EQ(r.units[1].rtp_timestamp, 6000u) << "the frame that lost its bad packet is not handed on";
}

TEST(Depacketizer, HevcAggregatesAndFragmentsGiveAKeyUnit) {
  const Bytes vps = nal({0x40, 0x01}, 24), sps = nal({0x42, 0x01}, 40), pps = nal({0x44, 0x01}, 8);
  const Bytes idr = nal({0x26, 0x01}, 2500), trail = nal({0x02, 0x01}, 700);
  Depacketizer d(Codec::H265);
  std::vector<AccessUnit> units;
  std::uint16_t seq = 40;
  std::vector<Bytes> key{aggregate({0x60, 0x01}, {vps, sps, pps})};
  for (auto& f : hevc_fu(idr, 4)) key.push_back(f);
  for (const auto& p : frame(seq, 0, key)) {
    if (auto u = d.push(make(p))) units.push_back(std::move(*u));
  }
  for (const auto& p : frame(seq, 3000, {trail})) {
    if (auto u = d.push(make(p))) units.push_back(std::move(*u));
  }
  ASSERT_EQ(units.size(), 2u);
  EXPECT_TRUE(units[0].key);
  EXPECT_EQ(units[0].data, annex_b({vps, sps, pps, idr}));
  EXPECT_FALSE(units[1].key);
  EXPECT_EQ(units[1].data, annex_b({trail}));
}

// Payloads too short for their fragment header carry nothing, not even the
// end of the unit their marker would close: the unit stays open for the next
// marker. Other payloads that add nothing (ignored types, a STAP-A without
// room for a size, a fragment header without data) still end it.
TEST(Depacketizer, PayloadsTooShortForAFragmentHeaderDoNotEndTheUnit) {
  struct Sent {
    Bytes payload;
    bool marker = false;
  };
  struct Out {
    std::size_t after_packet;  // index of the packet that handed it on
    Bytes data;
  };
  struct Case {
    const char* name;
    Codec codec;
    std::vector<Sent> packets;
    std::vector<Out> units;
  };
  const Bytes vps = nal({0x40, 0x01}, 24), sps = nal({0x42, 0x01}, 40), pps = nal({0x44, 0x01}, 8);
  const Bytes idr = nal({0x26, 0x01}, 2500);
  const Bytes stap = aggregate({0x78}, {kSps, kPps}), ap = aggregate({0x60, 0x01}, {vps, sps, pps});
  const auto idr_a = fu_a(kIdr, 2), idr_h = hevc_fu(idr, 2);
  const Bytes h264_key = annex_b({kSps, kPps, kIdr}), hevc_key = annex_b({vps, sps, pps, idr});
  const Case cases[] = {
      {"a 1-byte FU-A with the marker after a whole unit",
       Codec::H264,
       {{stap}, {idr_a[0]}, {idr_a[1]}, {{0x7c}, true}, {{0x1e}, true}},
       {{4, h264_key}}},
      {"a 1-byte FU-A with the marker inside a fragment",
       Codec::H264,
       {{stap}, {idr_a[0]}, {{0x7c}, true}, {idr_a[1], true}},
       {{3, h264_key}}},
      {"1-byte FU-As without the marker",
       Codec::H264,
       {{stap}, {{0x7c}}, {idr_a[0]}, {{0x5c}}, {idr_a[1], true}},
       {{4, h264_key}}},
      {"an ignored type with the marker ends the unit",
       Codec::H264,
       {{stap}, {idr_a[0]}, {idr_a[1]}, {{0x1e}, true}},
       {{3, h264_key}}},
      {"a 2-byte STAP-A with the marker ends the unit",
       Codec::H264,
       {{stap}, {idr_a[0]}, {idr_a[1]}, {{0x78, 0x00}, true}},
       {{3, h264_key}}},
      {"a 2-byte FU-A with the marker ends the unit",
       Codec::H264,
       {{stap}, {idr_a[0]}, {idr_a[1]}, {{0x7c, 0x45}, true}},
       {{3, h264_key}}},
      {"HEVC: a 1-byte payload and a 2-byte fragment with the marker",
       Codec::H265,
       {{ap}, {idr_h[0]}, {idr_h[1]}, {{0x26}, true}, {{0x62, 0x01}, true}, {{0x64, 0x01}, true}},
       {{5, hevc_key}}},
      {"HEVC: a 2-byte fragment with the marker inside a fragment",
       Codec::H265,
       {{ap}, {idr_h[0]}, {{0x62, 0x01}, true}, {idr_h[1], true}},
       {{3, hevc_key}}},
      {"HEVC: a 3-byte fragment with the marker ends the unit",
       Codec::H265,
       {{ap}, {idr_h[0]}, {idr_h[1]}, {{0x62, 0x01, 0x53}, true}},
       {{3, hevc_key}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Depacketizer d(c.codec);
    std::vector<std::size_t> handed_on, expected;
    std::vector<Bytes> data;
    for (std::size_t i = 0; i < c.packets.size(); ++i) {
      const Sent& s = c.packets[i];
      if (auto u = d.push(make({.seq = static_cast<std::uint16_t>(100 + i), .ts = 3000, .marker = s.marker,
                                .payload = s.payload}))) {
        EXPECT_TRUE(u->key);
        handed_on.push_back(i);
        data.push_back(std::move(u->data));
      }
    }
    for (const Out& o : c.units) expected.push_back(o.after_packet);
    EXPECT_EQ(handed_on, expected);
    if (data.size() != c.units.size()) continue;
    for (std::size_t i = 0; i < data.size(); ++i) EXPECT_TRUE(data[i] == c.units[i].data) << "unit " << i;
  }
}

TEST(AnnexB, KeyNalUnitsOfEachCodec) {
  struct Case {
    Codec codec;
    std::uint8_t header;
    bool key;
  };
  const Case cases[] = {
      {Codec::H264, 0x65, true},  {Codec::H264, 0x67, true},  {Codec::H264, 0x68, false},
      {Codec::H264, 0x41, false}, {Codec::H264, 0x06, false}, {Codec::H265, 0x20, true},   // type 16
      {Codec::H265, 0x2a, true},  {Codec::H265, 0x2c, false}, {Codec::H265, 0x40, true},   // 21, 22, VPS
      {Codec::H265, 0x44, true},  {Codec::H265, 0x46, false}, {Codec::H265, 0x02, false},  // PPS, AUD, trail
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AnnexB::is_key_nal(c.codec, Bytes{c.header, 0x01}), c.key)
        << to_string(c.codec) << " " << int{c.header};
  }
  EXPECT_FALSE(AnnexB::is_key_nal(Codec::H264, Bytes{}));
}

TEST(AnnexB, AnEmptyAggregatedUnitIsABareStartCode) {
  Depacketizing r;
  r.push({.seq = 1, .marker = true, .payload = aggregate({0x78}, {kSps, Bytes{}, kPps})});
  ASSERT_EQ(r.units.size(), 1u);
  EXPECT_EQ(r.units[0].data, annex_b({kSps, Bytes{}, kPps}));
}

// A sender that never sets the marker, or never ends a fragment: the unit is
// given up at the cap instead of growing, and the stream goes on afterwards.
TEST(Depacketizer, AUnitPastTheCapIsDroppedAndTheNextKeyFrameTaken) {
  const Bytes big = nal({0x65, 0x88}, 60'000);
  for (const bool fragmented : {false, true}) {
    Depacketizing r;
    std::uint16_t seq = 1;
    const std::size_t packets = kMaxUnitBytes / 60'000 + 2;
    for (std::size_t i = 0; i < packets; ++i) {
      Bytes payload = big;
      if (fragmented) {
        payload = {0x7c, static_cast<std::uint8_t>(i == 0 ? 0x85 : 0x05)};
        payload.insert(payload.end(), big.begin() + 2, big.end());
      }
      r.push({.seq = seq++, .ts = 0, .payload = payload});
    }
    EXPECT_TRUE(r.d.need_key()) << fragmented;
    r.push({.seq = seq++, .ts = 0, .marker = true, .payload = kSlice});  // the end of the broken unit
    for (const auto& p : frame(seq, 3000, key_payloads())) r.push(p);
    ASSERT_EQ(r.units.size(), 1u) << fragmented;
    EXPECT_EQ(r.units[0].rtp_timestamp, 3000u) << fragmented;
    EXPECT_EQ(r.units[0].data, annex_b({kSps, kPps, kIdr})) << fragmented;
  }
}

TEST(ParseHeader, RefusesWhatDoesNotFit) {
  struct Case {
    const char* name;
    Bytes packet;
    bool ok;
  };
  Bytes v1 = make({.payload = {0x41}});
  v1[0] = 0x40;
  Bytes zero_pad = make({.payload = {0x41, 0x00}});
  zero_pad[0] |= 0x20;
  Bytes short_ext = make({.payload = {0x41}});
  short_ext[0] |= 0x10;
  Bytes long_ext = make({.payload = {0xbe, 0xde, 0x00, 0x09, 0x01}});
  long_ext[0] |= 0x10;
  Bytes csrcs = make({.payload = {0x41}});
  csrcs[0] |= 0x03;
  const Case cases[] = {
      {"plain", make({.payload = {0x41}}), true},
      {"eleven bytes", Bytes(11, 0x80), false},
      {"version 1", v1, false},
      {"padding of 0", zero_pad, false},
      {"padding only", make({.payload = {}, .padding = 4}), true},
      {"extension header cut", short_ext, false},
      {"extension past the end", long_ext, false},
      {"CSRCs past the end", csrcs, false},
  };
  for (const Case& c : cases) {
    Header h;
    EXPECT_EQ(parse_header(c.packet, h), c.ok) << c.name;
  }
  Header h;
  const Bytes packet = make({.seq = 0xabcd, .ts = 0x01020304, .marker = true, .payload = {1, 2, 3}, .padding = 2});
  ASSERT_TRUE(parse_header(packet, h));
  EXPECT_EQ(h.sequence, 0xabcd);
  EXPECT_EQ(h.timestamp, 0x01020304u);
  EXPECT_EQ(h.ssrc, kSsrc);
  EXPECT_EQ(h.payload_type, 96);
  EXPECT_TRUE(h.marker);
  EXPECT_EQ(Bytes(h.payload.begin(), h.payload.end()), (Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace quillory_render::stream::rtp
