// Parity of a 20-packet group of 1200-byte RTP packets. Reed-Solomon (20 + 4)
// encode and reconstruct of 4 lost packets through our coder, against ISA-L
// called directly with the same matrix and against memcpy of the same bytes;
// XOR parity (one group of 20) through our fold alone, our encoder and our
// decoder, against ISA-L's xor_gen and memcpy; the two decoder histories taking a group's
// packets, against memcpy of them. Ends with one "ratio <name> <value>" line per
// figure; higher is better, 1.0 = the anchor.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <isa-l/erasure_code.h>
#include <isa-l/raid.h>

#include "core/service/fec/erasure.h"
#include "core/service/fec/history.h"
#include "core/service/fec/rs_fec.h"
#include "core/service/fec/xor_fec.h"
#include "proto/wire.h"
#include "testing/bench/ratio.h"

namespace fec = quillory_core::service::fec;
using fec::Bytes;

namespace {

constexpr std::size_t kData = 20;
constexpr std::size_t kParity = 4;
constexpr std::size_t kPacket = 1200;
constexpr std::size_t kShard = kPacket + 2;
constexpr float kRatio = 0.2f;  // 20 x 0.2 = 4 parity shards

Bytes rtp(std::uint16_t seq, bool marker) {
  Bytes p(kPacket);
  std::mt19937 rng(seq);
  for (auto& b : p) b = static_cast<std::uint8_t>(rng());
  p[0] = 0x80;
  p[1] = marker ? 0xe0 : 0x60;
  quillory_proto::wire::put_be16(&p[2], seq);
  p[4] = p[5] = p[6] = p[7] = 0;
  return p;
}

// The 20 packets of a group, numbered from 0, none of them ending a frame.
std::vector<Bytes> group_packets() {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < kData; ++i) out.push_back(rtp(static_cast<std::uint16_t>(i), false));
  return out;
}

// The 20 data shards of a group (length prefix, packet), all of one length.
std::vector<Bytes> shards() {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < kData; ++i) {
    Bytes p = rtp(static_cast<std::uint16_t>(i), i + 1 == kData);
    Bytes s;
    quillory_proto::wire::append_be16(s, static_cast<std::uint16_t>(kPacket));
    s.insert(s.end(), p.begin(), p.end());
    out.push_back(std::move(s));
  }
  return out;
}

// The encoding matrix of the common construction, built with ISA-L alone.
std::vector<std::uint8_t> isal_matrix() {
  const std::size_t n = kData + kParity;
  std::vector<std::uint8_t> v(n * kData), top(kData * kData), inv(kData * kData), e(n * kData, 0);
  for (std::size_t r = 0; r < n; ++r) {
    std::uint8_t p = 1;
    for (std::size_t c = 0; c < kData; ++c, p = gf_mul(p, static_cast<std::uint8_t>(r))) v[r * kData + c] = p;
  }
  std::copy(v.begin(), v.begin() + kData * kData, top.begin());
  gf_invert_matrix(top.data(), inv.data(), kData);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < kData; ++c) {
      std::uint8_t acc = 0;
      for (std::size_t i = 0; i < kData; ++i) acc ^= gf_mul(v[r * kData + i], inv[i * kData + c]);
      e[r * kData + c] = acc;
    }
  }
  return e;
}

void BM_MemcpyGroup(benchmark::State& state) {
  const auto data = shards();
  std::vector<Bytes> copy(kData, Bytes(kShard));
  for (auto _ : state) {
    for (std::size_t i = 0; i < kData; ++i) std::memcpy(copy[i].data(), data[i].data(), kShard);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
}

void BM_IsalEncode(benchmark::State& state) {
  const auto data = shards();
  auto e = isal_matrix();
  std::vector<std::uint8_t> tables(32 * kData * kParity);
  ec_init_tables(kData, kParity, e.data() + kData * kData, tables.data());
  std::vector<Bytes> parity(kParity, Bytes(kShard));
  std::vector<std::uint8_t*> in, out;
  for (const auto& d : data) in.push_back(const_cast<std::uint8_t*>(d.data()));
  for (auto& p : parity) out.push_back(p.data());
  for (auto _ : state) {
    ec_encode_data(kShard, kData, kParity, tables.data(), in.data(), out.data());
    benchmark::ClobberMemory();
  }
}

// The sender's whole block: 20 packets in, 4 parity packets out, into
// parity buffers the caller keeps from block to block.
void BM_RsEncode(benchmark::State& state) {
  const auto data = shards();
  std::vector<Bytes> out;
  for (auto _ : state) {
    fec::encode_rs_parity(0, data, kData, kRatio, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  if (out.size() != kParity) state.SkipWithError("no parity");
}

// ISA-L's usual decode: invert the rows of the surviving shards, encode the
// lost rows.
void BM_IsalReconstruct(benchmark::State& state) {
  auto data = shards();
  auto e = isal_matrix();
  std::vector<std::uint8_t> tables(32 * kData * kParity);
  ec_init_tables(kData, kParity, e.data() + kData * kData, tables.data());
  std::vector<Bytes> parity(kParity, Bytes(kShard));
  std::vector<std::uint8_t*> in, out;
  for (auto& d : data) in.push_back(d.data());
  for (auto& p : parity) out.push_back(p.data());
  ec_encode_data(kShard, kData, kParity, tables.data(), in.data(), out.data());
  const std::size_t lost[kParity] = {2, 7, 11, 19};
  std::vector<std::uint8_t*> sources;
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < kData; ++i) {
    if (std::find(std::begin(lost), std::end(lost), i) == std::end(lost)) sources.push_back(data[i].data()), rows.push_back(i);
  }
  for (std::size_t j = 0; j < kParity; ++j) sources.push_back(parity[j].data()), rows.push_back(kData + j);
  std::vector<Bytes> rebuilt(kParity, Bytes(kShard));
  std::vector<std::uint8_t*> outs;
  for (auto& r : rebuilt) outs.push_back(r.data());
  std::vector<std::uint8_t> sub(kData * kData), inv(kData * kData), decode(kParity * kData),
      dtables(32 * kData * kParity);
  for (auto _ : state) {
    for (std::size_t r = 0; r < kData; ++r) std::memcpy(&sub[r * kData], &e[rows[r] * kData], kData);
    gf_invert_matrix(sub.data(), inv.data(), kData);
    for (std::size_t t = 0; t < kParity; ++t) std::memcpy(&decode[t * kData], &inv[lost[t] * kData], kData);
    ec_init_tables(kData, kParity, decode.data(), dtables.data());
    ec_encode_data(kShard, kData, kParity, dtables.data(), sources.data(), outs.data());
    benchmark::ClobberMemory();
  }
  if (rebuilt[0] != shards()[2]) state.SkipWithError("ISA-L decode wrong");
}

void BM_RsReconstruct(benchmark::State& state) {
  const auto original = shards();
  auto rs = fec::ReedSolomon::make(kData, kParity);
  std::vector<Bytes> all = original;
  all.resize(kData + kParity, Bytes(kShard));
  std::vector<const std::uint8_t*> in;
  std::vector<std::uint8_t*> out, ptrs;
  for (std::size_t i = 0; i < kData; ++i) in.push_back(all[i].data());
  for (std::size_t j = 0; j < kParity; ++j) out.push_back(all[kData + j].data());
  rs->encode(kShard, in, out);
  for (auto& s : all) ptrs.push_back(s.data());
  bool present[kData + kParity];
  std::fill(std::begin(present), std::end(present), true);
  for (std::size_t i : {2, 7, 11, 19}) present[i] = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rs->reconstruct_data(kShard, ptrs, present));
    benchmark::ClobberMemory();
  }
  if (all[2] != original[2]) state.SkipWithError("reconstruct wrong");
}

// The viewer's whole repair: 16 of 20 packets in the history, the 4 parity
// packets arrive, 4 packets come out.
void BM_RsBlockRepair(benchmark::State& state) {
  std::vector<Bytes> packets, parity;
  fec::RsFecEncoder enc;
  enc.set_ratio(kRatio);
  for (std::size_t i = 0; i < kData; ++i) {
    packets.push_back(rtp(static_cast<std::uint16_t>(i), i + 1 == kData));
    for (auto& p : enc.push(static_cast<std::uint16_t>(i), packets.back())) parity.push_back(std::move(p));
  }
  std::vector<fec::PacketBytes> kept;
  for (std::size_t i = 0; i < kData; ++i) kept.emplace_back(packets[i]);
  for (auto _ : state) {
    state.PauseTiming();
    fec::RsFecDecoder dec;
    for (std::size_t i = 0; i < kData; ++i) {
      if (i != 2 && i != 7 && i != 11 && i != 19) dec.history().push_shared(static_cast<std::uint16_t>(i), kept[i].share());
    }
    state.ResumeTiming();
    std::size_t n = 0;
    for (const auto& p : parity) n += dec.on_parity(std::span<const std::uint8_t>(p).subspan(1)).size();
    if (n != kParity) state.SkipWithError("repair failed");
  }
}

// XOR over 20 packets of 1200 bytes (+2-byte aligned copies for xor_gen).
struct Aligned {
  std::vector<std::uint8_t*> ptrs;
  ~Aligned() {
    for (auto* p : ptrs) std::free(p);
  }
};

void BM_IsalXor(benchmark::State& state) {
  Aligned a;
  for (std::size_t i = 0; i <= kData; ++i) {
    auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(32, kPacket));
    Bytes src = rtp(static_cast<std::uint16_t>(i), false);
    std::memcpy(p, src.data(), kPacket);
    a.ptrs.push_back(p);
  }
  for (auto _ : state) {
    xor_gen(kData + 1, kPacket, reinterpret_cast<void**>(a.ptrs.data()));
    benchmark::ClobberMemory();
  }
}

void BM_MemcpyPackets(benchmark::State& state) {
  const std::vector<Bytes> src = group_packets();
  std::vector<Bytes> dst(kData, Bytes(kPacket));
  for (auto _ : state) {
    for (std::size_t i = 0; i < kData; ++i) std::memcpy(dst[i].data(), src[i].data(), kPacket);
    benchmark::ClobberMemory();
  }
}

// The parity loop alone on the host's packets (malloc'd, not aligned for it):
// the 20 packets folded into a parity buffer, as a closing group does.
void BM_XorFold(benchmark::State& state) {
  const std::vector<Bytes> src = group_packets();
  const std::vector<std::span<const std::uint8_t>> sources(src.begin(), src.end());
  Bytes parity(fec::kXorHeader + kPacket);
  for (auto _ : state) {
    fec::xor_fold(parity.data() + fec::kXorHeader, kPacket, sources);
    benchmark::ClobberMemory();
  }
}

// The host's form: each packet pushed as it is sent, the group's earlier
// packets lent from the sender's history when the last one closes it.
void BM_XorEncode(benchmark::State& state) {
  const std::vector<Bytes> src = group_packets();
  fec::FecEncoder enc;
  enc.set_group_size(kData);
  std::uint16_t seq = 0;
  std::uint16_t first = 0;
  const auto lend = [&](std::uint16_t s) {
    const std::uint16_t at = static_cast<std::uint16_t>(s - first);
    return at < kData ? std::span<const std::uint8_t>(src[at]) : std::span<const std::uint8_t>();
  };
  std::size_t groups = 0;
  for (auto _ : state) {
    std::optional<Bytes> parity;
    first = seq;
    for (std::size_t i = 0; i < kData; ++i) parity = enc.push_lent(seq++, src[i], lend);
    groups += parity.has_value();
    benchmark::DoNotOptimize(parity);
  }
  if (groups != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a group closed without parity");
}

// The same packets through push(), each folded into the open group's XOR.
void BM_XorEncodeFolding(benchmark::State& state) {
  const std::vector<Bytes> src = group_packets();
  fec::FecEncoder enc;
  enc.set_group_size(kData);
  std::uint16_t seq = 0;
  for (auto _ : state) {
    std::optional<Bytes> parity;
    for (std::size_t i = 0; i < kData; ++i) parity = enc.push(seq++, src[i]);
    benchmark::DoNotOptimize(parity);
  }
}

void BM_XorRepair(benchmark::State& state) {
  std::vector<fec::PacketBytes> kept;
  fec::FecEncoder enc;
  enc.set_group_size(kData);
  std::optional<Bytes> parity;
  for (std::size_t i = 0; i < kData; ++i) {
    Bytes p = rtp(static_cast<std::uint16_t>(i), false);
    parity = enc.push(static_cast<std::uint16_t>(i), p);
    kept.emplace_back(std::move(p));
  }
  for (auto _ : state) {
    state.PauseTiming();
    fec::FecDecoder dec;
    for (std::size_t i = 0; i < kData; ++i) {
      if (i != 7) dec.history().push_shared(static_cast<std::uint16_t>(i), kept[i].share());
    }
    state.ResumeTiming();
    if (!dec.on_parity(std::span<const std::uint8_t>(*parity).subspan(1))) state.SkipWithError("repair failed");
  }
}

// The viewer's keeping of received packets in steady state: each of 20
// packets goes into both full decoder histories (512 and 1024 entries, each
// push evicting the oldest) and is looked up again.
void BM_HistoryRemember(benchmark::State& state) {
  std::vector<fec::PacketBytes> kept;
  for (std::size_t i = 0; i < kData; ++i) {
    fec::PacketBytes p(rtp(static_cast<std::uint16_t>(i), false));
    kept.push_back(p.share());
  }
  fec::PacketHistory xor_history(fec::kXorDecoderHistory), rs_history(fec::kRsDecoderHistory);
  std::uint16_t seq = 0;
  for (std::size_t i = 0; i < fec::kRsDecoderHistory; ++i, ++seq) {
    xor_history.push_shared(seq, kept[i % kData].share());
    rs_history.push_shared(seq, kept[i % kData].share());
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < kData; ++i, ++seq) {
      xor_history.push_shared(seq, kept[i].share());
      rs_history.push_shared(seq, kept[i].share());
      benchmark::DoNotOptimize(rs_history.find(seq));
      benchmark::DoNotOptimize(xor_history.find(static_cast<std::uint16_t>(seq - 100)));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  BENCHMARK(BM_MemcpyGroup);
  BENCHMARK(BM_IsalEncode);
  BENCHMARK(BM_RsEncode);
  BENCHMARK(BM_IsalReconstruct);
  BENCHMARK(BM_RsReconstruct);
  BENCHMARK(BM_RsBlockRepair);
  BENCHMARK(BM_MemcpyPackets);
  BENCHMARK(BM_IsalXor);
  BENCHMARK(BM_XorFold);
  BENCHMARK(BM_XorEncode);
  BENCHMARK(BM_XorEncodeFolding);
  BENCHMARK(BM_XorRepair);
  BENCHMARK(BM_HistoryRemember);
  return quillory_testing::bench::run_and_report(
      argc, argv,
      {{"rs_encode_vs_isal", "BM_IsalEncode", "BM_RsEncode"},
       {"rs_encode_vs_memcpy", "BM_MemcpyGroup", "BM_RsEncode"},
       {"rs_reconstruct_vs_isal", "BM_IsalReconstruct", "BM_RsReconstruct"},
       {"rs_reconstruct_vs_memcpy", "BM_MemcpyGroup", "BM_RsReconstruct"},
       {"rs_block_repair_vs_memcpy", "BM_MemcpyGroup", "BM_RsBlockRepair"},
       {"xor_fold_vs_isal", "BM_IsalXor", "BM_XorFold"},
       {"xor_encode_vs_isal", "BM_IsalXor", "BM_XorEncode"},
       {"xor_encode_folding_vs_isal", "BM_IsalXor", "BM_XorEncodeFolding"},
       {"xor_encode_vs_memcpy", "BM_MemcpyPackets", "BM_XorEncode"},
       {"xor_repair_vs_memcpy", "BM_MemcpyPackets", "BM_XorRepair"},
       {"history_remember_vs_memcpy", "BM_MemcpyPackets", "BM_HistoryRemember"}});
}
