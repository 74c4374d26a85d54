// A seeded RTP video stream (frames closed by the marker bit, timestamps per
// frame, sequence numbers wrapping) through random loss, bursts and
// reordering into the viewer's loss recovery. For every parity block or
// group the simulation knows what was lost and what parity arrived, and
// checks that the decoders rebuild exactly what that allows, byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "base/rt/clock.h"
#include "core/service/fec/recovery.h"
#include "core/service/fec/rs_fec.h"
#include "core/service/fec/xor_fec.h"
#include "proto/wire.h"

namespace fec = quillory_core::service::fec;
using fec::Bytes;

namespace {

constexpr std::size_t kPackets = 2500;
constexpr std::uint16_t kFirstSeq = 65536 - 700;  // wraps early in the run
constexpr std::size_t kCleanTail = 8;             // last data packets never lost, so every gap is noticed

struct Datagram {
  bool parity = false;
  std::uint16_t seq = 0;  // data packets
  int block = -1;         // the block or group a datagram belongs to; -1: none
  Bytes bytes;            // the RTP packet, or the parity packet with its kind byte
};

struct Block {
  std::vector<std::uint16_t> members;
};

struct Stream {
  std::map<std::uint16_t, Bytes> originals;
  std::vector<Datagram> sent;
  std::vector<Block> blocks;
};

Bytes rtp(std::mt19937& rng, std::uint16_t seq, std::uint32_t ts, bool marker) {
  std::uniform_int_distribution<std::size_t> len(12, 1500);
  Bytes p(len(rng));
  for (auto& b : p) b = static_cast<std::uint8_t>(rng());
  p[0] = 0x80;
  p[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | 96);
  quillory_proto::wire::put_be16(&p[2], seq);
  quillory_proto::wire::put_be32(&p[4], ts);
  return p;
}

std::size_t frame_length(std::mt19937& rng) {
  std::uniform_int_distribution<int> pick(0, 99);
  const int r = pick(rng);
  if (r < 2) return 230;  // a key frame longer than one code block
  if (r < 20) return 1;
  return static_cast<std::size_t>(pick(rng) % 40 + 1);
}

// The members of a parity packet's block or group, from its header.
std::vector<std::uint16_t> members_of(const Bytes& parity) {
  const std::uint16_t first = quillory_proto::wire::get_be16(&parity[1]);
  const std::size_t k = parity[3];
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < k; ++i) out.push_back(static_cast<std::uint16_t>(first + i));
  return out;
}

Stream make_stream(std::mt19937& rng, bool rs) {
  Stream s;
  fec::RsFecEncoder rs_enc;
  fec::FecEncoder xor_enc;
  rs_enc.set_ratio(std::uniform_real_distribution<float>(0.05f, 0.5f)(rng));
  xor_enc.set_group_size(static_cast<std::uint8_t>(std::uniform_int_distribution<int>(2, 12)(rng)));
  std::map<std::uint16_t, int> block_of;  // first member -> block
  std::uint16_t seq = kFirstSeq;
  std::uint32_t ts = rng();
  while (s.originals.size() < kPackets) {
    const std::size_t n = frame_length(rng);
    for (std::size_t i = 0; i < n; ++i, ++seq) {
      Bytes p = rtp(rng, seq, ts, i + 1 == n);
      s.originals[seq] = p;
      s.sent.push_back({false, seq, -1, p});
      std::vector<Bytes> parity;
      if (rs) {
        parity = rs_enc.push(seq, p);
      } else if (auto x = xor_enc.push(seq, p)) {
        parity.push_back(std::move(*x));
      }
      for (Bytes& par : parity) {
        auto members = members_of(par);
        auto [it, fresh] = block_of.try_emplace(members.front(), static_cast<int>(s.blocks.size()));
        if (fresh) s.blocks.push_back({members});
        s.sent.push_back({true, 0, it->second, std::move(par)});
      }
    }
    ts += 3000;
  }
  // Tie every data packet to its block.
  std::map<std::uint16_t, int> member_block;
  for (std::size_t b = 0; b < s.blocks.size(); ++b) {
    for (auto m : s.blocks[b].members) member_block[m] = static_cast<int>(b);
  }
  for (auto& d : s.sent) {
    if (!d.parity && member_block.contains(d.seq)) d.block = member_block[d.seq];
  }
  return s;
}

// Random loss with bursts, then neighbours swapped now and then. A data
// packet never moves behind parity of its own block: parity is sent after
// the block, and the decoder judges a block by what it holds when the
// parity arrives.
std::vector<Datagram> through_network(std::mt19937& rng, const std::vector<Datagram>& sent, double loss) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<Datagram> out;
  // The first datagram and the last data packets (with what follows) arrive.
  std::size_t tail_from = sent.size();
  for (std::size_t data = 0; tail_from > 0 && data < kCleanTail;) data += sent[--tail_from].parity ? 0 : 1;
  int burst = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const bool tail = i == 0 || i >= tail_from;
    if (!tail && loss > 0 && burst == 0 && u(rng) < loss / 10) burst = std::uniform_int_distribution<int>(2, 8)(rng);
    const bool lost = !tail && (burst > 0 || u(rng) < loss);
    if (burst > 0) --burst;
    if (!lost) out.push_back(sent[i]);
  }
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    const bool data_before_own_parity = !out[i].parity && out[i + 1].parity && out[i].block == out[i + 1].block;
    if (u(rng) < 0.05 && !data_before_own_parity) std::swap(out[i], out[i + 1]);
  }
  return out;
}

struct Outcome {
  std::set<std::uint16_t> received;
  std::map<std::uint16_t, int> rebuilt;  // seq -> times
  std::size_t stale_requests = 0;        // numbers requested although received
};

Outcome play(const std::vector<Datagram>& arrived, const Stream& s, bool rs, fec::VideoReceiveRecovery& rec) {
  quillory_base::rt::ManualClock clock;
  Outcome o;
  for (const auto& d : arrived) {
    clock.advance(std::chrono::microseconds(200));
    if (d.parity) {
      auto [repairs, ratio] = rec.prepare_parity(rs, std::span<const std::uint8_t>(d.bytes).subspan(1));
      EXPECT_GE(ratio, 0.0f);
      while (auto r = repairs.next()) {
        const auto data = r->bytes.data();
        EXPECT_EQ(Bytes(data.begin(), data.end()), s.originals.at(r->seq)) << "rebuilt " << r->seq << " differs";
        ++o.rebuilt[r->seq];
        rec.complete_fec(r->seq);
      }
      continue;
    }
    o.received.insert(d.seq);
    rec.remember_native(d.seq, fec::PacketBytes(d.bytes));
    auto obs = rec.observe_native_with_clock(d.seq, true, clock);
    EXPECT_FALSE(std::holds_alternative<fec::ResetSignal>(obs));
    if (auto* list = std::get_if<fec::NackList>(&obs)) {
      for (auto n : *list) o.stale_requests += o.received.contains(n) ? 1 : 0;
    }
  }
  return o;
}

struct Tally {
  std::size_t rebuilt = 0;
  std::size_t blocks_beyond_repair = 0;
};

void check_blocks(const Stream& s, const std::vector<Datagram>& arrived, const Outcome& o, bool rs, Tally& tally) {
  std::vector<int> parity_in(s.blocks.size(), 0);
  for (const auto& d : arrived) {
    if (d.parity) ++parity_in[d.block];
  }
  for (std::size_t b = 0; b < s.blocks.size(); ++b) {
    std::size_t lost = 0, rebuilt = 0;
    for (auto m : s.blocks[b].members) {
      if (o.received.contains(m)) {
        EXPECT_FALSE(o.rebuilt.contains(m)) << "rebuilt a packet that arrived: " << m;
        continue;
      }
      ++lost;
      rebuilt += o.rebuilt.contains(m) ? 1 : 0;
    }
    const bool repairable = rs ? lost <= static_cast<std::size_t>(parity_in[b]) : (lost == 1 && parity_in[b] > 0);
    const std::size_t expected = lost == 0 ? 0 : (repairable ? lost : 0);
    tally.rebuilt += rebuilt;
    tally.blocks_beyond_repair += (lost > 0 && !repairable) ? 1 : 0;
    EXPECT_EQ(rebuilt, expected) << (rs ? "rs" : "xor") << " block " << b << " first "
                                 << s.blocks[b].members.front() << ": lost " << lost << ", parity "
                                 << parity_in[b];
  }
  for (const auto& [seq, times] : o.rebuilt) EXPECT_EQ(times, 1) << "rebuilt twice: " << seq;
}

void simulate(bool rs) {
  Tally tally;
  for (double loss : {0.0, 0.01, 0.05, 0.1, 0.2, 0.3}) {
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(testing::Message() << "loss " << loss << " seed " << seed);
      std::mt19937 rng(seed * 7919u + static_cast<std::uint32_t>(loss * 1000));
      const Stream s = make_stream(rng, rs);
      const auto arrived = through_network(rng, s.sent, loss);
      fec::VideoReceiveRecovery rec;
      const Outcome o = play(arrived, s, rs, rec);
      check_blocks(s, arrived, o, rs, tally);
      std::size_t rebuilt = o.rebuilt.size();
      EXPECT_EQ(rec.repaired(), rebuilt);
      EXPECT_EQ(o.stale_requests, 0u);
      if (loss == 0.0) {
        EXPECT_EQ(rebuilt, 0u);
        EXPECT_EQ(rec.requested(), rec.late());  // only reordering opens gaps
      }
      // Every packet lost for good is still tracked as missing (a packet
      // rebuilt before its gap was noticed is tracked too, and asked for).
      std::size_t lost_for_good = 0;
      for (const auto& [seq, _] : s.originals) {
        const bool gone = !o.received.contains(seq) && !o.rebuilt.contains(seq);
        lost_for_good += gone ? 1 : 0;
        if (gone) {
          EXPECT_TRUE(rec.is_missing(seq)) << seq << " highest " << *rec.highest();
        }
      }
      EXPECT_EQ(rec.unrecovered(), rec.missing_count());
      EXPECT_GE(rec.missing_count(), lost_for_good);
    }
  }
  // The runs did exercise both outcomes.
  EXPECT_GT(tally.rebuilt, 500u);
  EXPECT_GT(tally.blocks_beyond_repair, 50u);
  std::printf("%s: %zu packets rebuilt, %zu blocks beyond repair\n", rs ? "rs" : "xor", tally.rebuilt,
              tally.blocks_beyond_repair);
}

TEST(FecSimulation, ReedSolomonRebuildsExactlyWhatTheParityAllows) { simulate(true); }
TEST(FecSimulation, XorRebuildsExactlyOneLossPerGroup) { simulate(false); }

}  // namespace
