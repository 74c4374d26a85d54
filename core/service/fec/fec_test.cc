#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include <isa-l/erasure_code.h>

#include "base/rt/clock.h"
#include "core/service/fec/erasure.h"
#include "core/service/fec/history.h"
#include "core/service/fec/recovery.h"
#include "core/service/fec/rs_fec.h"
#include "core/service/fec/xor_fec.h"
#include "proto/wire.h"

namespace fec = quillory_core::service::fec;
using fec::Bytes;
using fec::PacketBytes;

namespace {

PacketBytes packet(Bytes b) { return PacketBytes(std::move(b)); }

Bytes bytes_of(const PacketBytes* p) {
  if (p == nullptr) return {};
  return Bytes(p->data().begin(), p->data().end());
}

// An RTP packet of `len` bytes (at least 12) with the given header fields;
// the payload bytes depend on `seq` so that packets differ.
Bytes rtp(std::uint16_t seq, std::uint32_t ts, bool marker, std::size_t len) {
  Bytes p(len, 0);
  p[0] = 0x80;
  p[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | 96);
  quillory_proto::wire::put_be16(&p[2], seq);
  quillory_proto::wire::put_be32(&p[4], ts);
  for (std::size_t i = 12; i < len; ++i) p[i] = static_cast<std::uint8_t>(seq * 31 + i * 7);
  return p;
}

std::span<const std::uint8_t> body(const Bytes& parity) { return std::span<const std::uint8_t>(parity).subspan(1); }

// ---- PacketHistory ------------------------------------------------------

TEST(PacketHistory, NewestEntryOfANumberWins) {
  fec::PacketHistory h(3);
  EXPECT_EQ(h.find(0), nullptr);
  h.push_shared(7, packet({1}));
  h.push_shared(7, packet({2}));
  EXPECT_EQ(bytes_of(h.find(7)), Bytes{2});
  h.push_shared(8, packet({3}));
  h.push_shared(9, packet({4}));  // evicts the first 7
  EXPECT_EQ(bytes_of(h.find(7)), Bytes{2});
  h.push_shared(10, packet({5}));  // evicts the second 7
  EXPECT_EQ(h.find(7), nullptr);
  EXPECT_EQ(bytes_of(h.find(10)), Bytes{5});
}

TEST(PacketHistory, EvictsAtItsLimitAndSurvivesWrap) {
  fec::PacketHistory h(512);
  for (std::uint32_t i = 0; i < 513; ++i) h.push_shared(static_cast<std::uint16_t>(i), packet({1}));
  EXPECT_EQ(h.find(0), nullptr);
  EXPECT_NE(h.find(1), nullptr);
  EXPECT_EQ(h.size(), 512u);
  for (std::uint32_t i = 513; i < 70000; ++i) {
    h.push_shared(static_cast<std::uint16_t>(i), packet({static_cast<std::uint8_t>(i)}));
  }
  const std::uint16_t newest = static_cast<std::uint16_t>(69999);
  EXPECT_EQ(bytes_of(h.find(newest)), Bytes{static_cast<std::uint8_t>(69999)});
  EXPECT_EQ(h.find(static_cast<std::uint16_t>(69999 - 512)), nullptr);
  h.clear();
  EXPECT_EQ(h.find(newest), nullptr);
}

TEST(PacketHistory, SharesInsteadOfCopying) {
  fec::PacketHistory a(4), b(4);
  PacketBytes p(Bytes(100, 1));
  b.push_shared(1, p.share());
  a.push_shared(1, std::move(p));
  EXPECT_EQ(a.find(1)->data().data(), b.find(1)->data().data());
}

// The history's documented behaviour in its plainest form: a queue in
// arrival order and a map to the newest position of each number.
class ModelHistory {
 public:
  explicit ModelHistory(std::size_t limit) : limit_(limit) {}
  void push(std::uint16_t seq, std::uint32_t value) {
    if (!queue_.empty() && queue_.size() >= limit_) {
      auto it = index_.find(queue_.front().first);
      if (it != index_.end() && it->second == base_) index_.erase(it);
      queue_.pop_front();
      ++base_;
    }
    index_[seq] = base_ + queue_.size();
    queue_.emplace_back(seq, value);
  }
  std::optional<std::uint32_t> find(std::uint16_t seq) const {
    auto it = index_.find(seq);
    if (it == index_.end() || it->second - base_ >= queue_.size()) return std::nullopt;
    return queue_[it->second - base_].second;
  }
  const std::deque<std::pair<std::uint16_t, std::uint32_t>>& queue() const { return queue_; }

 private:
  std::deque<std::pair<std::uint16_t, std::uint32_t>> queue_;
  std::unordered_map<std::uint16_t, std::uint64_t> index_;
  std::uint64_t base_ = 0;
  std::size_t limit_;
};

// A packet whose four bytes name the push that made it.
PacketBytes numbered(std::uint32_t n) {
  Bytes b(4);
  quillory_proto::wire::put_be32(b.data(), n);
  return PacketBytes(std::move(b));
}

std::optional<std::uint32_t> number_of(const PacketBytes* p) {
  if (p == nullptr) return std::nullopt;
  return quillory_proto::wire::get_be32(p->data().data());
}

TEST(PacketHistory, RingAnswersLikeTheQueue) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::uint32_t pushes;
    std::function<std::uint16_t(std::uint32_t, std::mt19937&)> seq;
  };
  const Case cases[] = {
      {"runs across the 16-bit wrap", 512, 70000, [](std::uint32_t i, std::mt19937&) {
         return static_cast<std::uint16_t>(65000 + i);
       }},
      {"many repeats in a small window", 1024, 20000, [](std::uint32_t, std::mt19937& g) {
         return static_cast<std::uint16_t>(65500 + g() % 100);
       }},
      {"strides that share index cells", 1024, 20000, [](std::uint32_t i, std::mt19937& g) {
         return static_cast<std::uint16_t>((i % 64) * 1024 + g() % 3);
       }},
      {"any number", 512, 20000, [](std::uint32_t, std::mt19937& g) { return static_cast<std::uint16_t>(g()); }},
      {"retransmits and repairs behind a run", 512, 20000, [](std::uint32_t i, std::mt19937& g) {
         return static_cast<std::uint16_t>(g() % 8 == 0 ? i - g() % 200 : i);
       }},
      {"a limit larger than the reserve", 6000, 30000, [](std::uint32_t, std::mt19937& g) {
         return static_cast<std::uint16_t>(g() % 20000);
       }},
      {"limit 1", 1, 2000, [](std::uint32_t, std::mt19937& g) { return static_cast<std::uint16_t>(g() % 4); }},
      {"limit 0 keeps the newest", 0, 2000, [](std::uint32_t, std::mt19937& g) {
         return static_cast<std::uint16_t>(g() % 4);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 gen(7);
    fec::PacketHistory h(c.limit);
    ModelHistory model(c.limit);
    for (std::uint32_t i = 0; i < c.pushes; ++i) {
      const std::uint16_t seq = c.seq(i, gen);
      h.push_shared(seq, numbered(i));
      model.push(seq, i);
      ASSERT_EQ(number_of(h.find(seq)), std::optional<std::uint32_t>(i));
      const auto other = static_cast<std::uint16_t>(gen());
      ASSERT_EQ(number_of(h.find(other)), model.find(other)) << "push " << i << " seq " << other;
    }
    ASSERT_EQ(h.size(), model.queue().size());
    for (std::uint32_t s = 0; s < 65536; ++s) {
      ASSERT_EQ(number_of(h.find(static_cast<std::uint16_t>(s))), model.find(static_cast<std::uint16_t>(s))) << s;
    }
    std::size_t at = 0;
    h.for_each([&](std::uint16_t seq, const PacketBytes& bytes) {
      ASSERT_LT(at, model.queue().size());
      EXPECT_EQ(seq, model.queue()[at].first);
      EXPECT_EQ(number_of(&bytes), std::optional<std::uint32_t>(model.queue()[at].second));
      ++at;
    });
    EXPECT_EQ(at, model.queue().size());
  }
}

TEST(PacketHistory, LookupsAtTheEdgesOfTheRing) {
  // 600 pushes from 65400 on with limit 512: the newest 512 (65488 to 463
  // across the wrap) are held.
  fec::PacketHistory h(512);
  for (std::uint32_t i = 0; i < 600; ++i) h.push_shared(static_cast<std::uint16_t>(65400 + i), numbered(i));
  struct Case {
    std::uint16_t seq;
    std::optional<std::uint32_t> push;
  };
  for (const Case c : {Case{65399, {}}, Case{65400, {}}, Case{65487, {}}, Case{65488, 88}, Case{65535, 135},
                       Case{0, 136}, Case{463, 599}, Case{464, {}}, Case{30000, {}}}) {
    EXPECT_EQ(number_of(h.find(c.seq)), c.push) << c.seq;
  }
  EXPECT_EQ(h.size(), 512u);

  // After a clear nothing is found, and the ring fills again from empty.
  h.clear();
  EXPECT_EQ(h.size(), 0u);
  for (std::uint16_t s : {65488, 0, 463}) EXPECT_EQ(h.find(s), nullptr) << s;
  h.push_shared(463, numbered(1000));
  EXPECT_EQ(number_of(h.find(463)), std::optional<std::uint32_t>(1000));
  EXPECT_EQ(h.size(), 1u);
}

TEST(PacketHistory, EvictionReleasesThePacket) {
  fec::PacketHistory h(2);
  PacketBytes first(Bytes(10, 1));
  PacketBytes kept = first.share();
  const auto* buffer = kept.data().data();
  h.push_shared(1, std::move(first));
  h.push_shared(2, numbered(2));
  h.push_shared(3, numbered(3));  // evicts 1: only `kept` still refers to its bytes
  EXPECT_EQ(h.find(1), nullptr);
  EXPECT_EQ(kept.data().data(), buffer);
  EXPECT_EQ(kept.size(), 10u);
}

// ---- Reed-Solomon coder -------------------------------------------------

TEST(ReedSolomon, PublishedFivePlusFiveVector) {
  auto rs = fec::ReedSolomon::make(5, 5);
  ASSERT_TRUE(rs);
  std::array<std::array<std::uint8_t, 2>, 5> data = {{{0, 1}, {4, 5}, {2, 3}, {6, 7}, {8, 9}}};
  std::array<std::array<std::uint8_t, 2>, 5> parity{};
  std::array<const std::uint8_t*, 5> in{};
  std::array<std::uint8_t*, 5> out{};
  for (int i = 0; i < 5; ++i) {
    in[i] = data[i].data();
    out[i] = parity[i].data();
  }
  rs->encode(2, in, out);
  const std::array<std::array<std::uint8_t, 2>, 5> expected = {{{12, 13}, {10, 11}, {14, 15}, {90, 91}, {94, 95}}};
  EXPECT_EQ(parity, expected);

  // Any five of the ten shards give the data back.
  std::array<std::array<std::uint8_t, 2>, 10> shards{};
  for (int i = 0; i < 5; ++i) shards[i] = data[i], shards[5 + i] = parity[i];
  std::array<std::uint8_t*, 10> ptrs{};
  for (int i = 0; i < 10; ++i) ptrs[i] = shards[i].data();
  std::array<bool, 10> present = {false, true, false, true, false, true, true, false, true, false};
  shards[0] = shards[2] = shards[4] = {0xee, 0xee};
  ASSERT_TRUE(rs->reconstruct_data(2, ptrs, present));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(shards[i], data[i]) << i;
  present = {false, false, true, true, true, false, false, true, false, false};  // four shards
  EXPECT_FALSE(rs->reconstruct_data(2, ptrs, present));
}

// Parity by the textbook construction: V (rows r^c) times the inverse of its
// top square, with the field arithmetic of ISA-L.
std::vector<Bytes> direct_parity(std::size_t k, std::size_t m, const std::vector<Bytes>& data) {
  const std::size_t n = k + m;
  std::vector<std::uint8_t> v(n * k);
  for (std::size_t r = 0; r < n; ++r) {
    std::uint8_t p = 1;
    for (std::size_t c = 0; c < k; ++c, p = gf_mul(p, static_cast<std::uint8_t>(r))) v[r * k + c] = p;
  }
  std::vector<std::uint8_t> top(v.begin(), v.begin() + k * k), inv(k * k);
  EXPECT_EQ(gf_invert_matrix(top.data(), inv.data(), static_cast<int>(k)), 0);
  std::vector<Bytes> parity(m, Bytes(data[0].size(), 0));
  for (std::size_t j = 0; j < m; ++j) {
    for (std::size_t c = 0; c < k; ++c) {
      std::uint8_t e = 0;
      for (std::size_t i = 0; i < k; ++i) e ^= gf_mul(v[(k + j) * k + i], inv[i * k + c]);
      for (std::size_t b = 0; b < data[c].size(); ++b) parity[j][b] ^= gf_mul(e, data[c][b]);
    }
  }
  return parity;
}

TEST(ReedSolomon, MatchesTheTextbookConstructionAndRebuildsAnyErasures) {
  std::mt19937 rng(42);
  struct Shape {
    std::size_t k, m;
  };
  for (const Shape sh : {Shape{1, 1}, Shape{3, 2}, Shape{10, 4}, Shape{20, 4}, Shape{60, 18}, Shape{200, 55}}) {
    const std::size_t len = 37;
    std::vector<Bytes> data(sh.k, Bytes(len));
    for (auto& d : data) {
      for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    }
    auto rs = fec::ReedSolomon::make(sh.k, sh.m);
    ASSERT_TRUE(rs);
    std::vector<Bytes> parity(sh.m, Bytes(len));
    std::vector<const std::uint8_t*> in;
    std::vector<std::uint8_t*> out;
    for (auto& d : data) in.push_back(d.data());
    for (auto& p : parity) out.push_back(p.data());
    rs->encode(len, in, out);
    EXPECT_EQ(parity, direct_parity(sh.k, sh.m, data)) << sh.k << "+" << sh.m;

    for (int trial = 0; trial < 20; ++trial) {
      std::vector<Bytes> shards = data;
      shards.insert(shards.end(), parity.begin(), parity.end());
      std::vector<std::size_t> order(sh.k + sh.m);
      std::iota(order.begin(), order.end(), 0);
      std::shuffle(order.begin(), order.end(), rng);
      const std::size_t erase = std::uniform_int_distribution<std::size_t>(0, sh.m)(rng);
      std::unique_ptr<bool[]> present(new bool[sh.k + sh.m]);
      std::fill(present.get(), present.get() + sh.k + sh.m, true);
      for (std::size_t e = 0; e < erase; ++e) {
        present[order[e]] = false;
        std::fill(shards[order[e]].begin(), shards[order[e]].end(), 0xa5);
      }
      std::vector<std::uint8_t*> ptrs;
      for (auto& s : shards) ptrs.push_back(s.data());
      ASSERT_TRUE(rs->reconstruct_data(len, ptrs, std::span<const bool>(present.get(), sh.k + sh.m)));
      for (std::size_t i = 0; i < sh.k; ++i) ASSERT_EQ(shards[i], data[i]) << sh.k << "+" << sh.m << " shard " << i;
    }
  }
}

TEST(ReedSolomon, RefusesImpossibleShapes) {
  EXPECT_FALSE(fec::ReedSolomon::make(0, 1));
  EXPECT_FALSE(fec::ReedSolomon::make(1, 0));
  EXPECT_FALSE(fec::ReedSolomon::make(200, 56));
  EXPECT_TRUE(fec::ReedSolomon::make(200, 55));
}

// ---- XOR parity ---------------------------------------------------------

TEST(XorEncoder, OneParityPerGroupAndGapsDropTheGroup) {
  fec::FecEncoder enc;
  enc.set_group_size(5);
  for (std::uint16_t s = 100; s < 104; ++s) EXPECT_FALSE(enc.push(s, rtp(s, 0, false, 50)));
  auto parity = enc.push(104, rtp(104, 0, false, 50));
  ASSERT_TRUE(parity);
  EXPECT_EQ((*parity)[0], 3);
  EXPECT_EQ((*parity)[1], 0);
  EXPECT_EQ((*parity)[2], 100);
  EXPECT_EQ((*parity)[3], 5);

  fec::FecEncoder gap;
  gap.set_group_size(5);
  for (std::uint16_t s : {100, 101, 103, 104, 105, 106}) EXPECT_FALSE(gap.push(s, rtp(s, 0, false, 20))) << s;
  auto p2 = gap.push(107, rtp(107, 0, false, 20));
  ASSERT_TRUE(p2);
  EXPECT_EQ((*p2)[2], 103);  // the group restarted at the gap
}

TEST(XorEncoder, LengthsAndLimits) {
  fec::FecEncoder enc;
  enc.set_group_size(3);
  enc.push(1, Bytes(10, 1));
  enc.push(2, Bytes(1200, 2));
  auto parity = enc.push(3, Bytes(7, 4));
  ASSERT_TRUE(parity);
  EXPECT_EQ(parity->size(), 6u + 1200u);
  const std::uint16_t length_xor = 10 ^ 1200 ^ 7;
  EXPECT_EQ(quillory_proto::wire::get_be16(&(*parity)[4]), length_xor);
  EXPECT_EQ((*parity)[6], 1 ^ 2 ^ 4);
  EXPECT_EQ((*parity)[6 + 10], 2);  // beyond the shorter packets: zero-extended
  EXPECT_EQ((*parity)[6 + 500], 2);

  fec::FecEncoder off;
  EXPECT_FALSE(off.push(1, Bytes(10, 1)));  // group size 0
  off.set_group_size(1);
  EXPECT_FALSE(off.push(1, Bytes{}));
  EXPECT_FALSE(off.push(2, Bytes(1501, 1)));
  EXPECT_TRUE(off.push(3, Bytes(1500, 1)));
}

// Byte by byte: the XOR of the sources, each zero-extended or cut to n.
Bytes xor_reference(std::size_t n, const std::vector<Bytes>& sources) {
  Bytes out(n, 0);
  for (const Bytes& s : sources) {
    for (std::size_t i = 0; i < std::min(n, s.size()); ++i) out[i] ^= s[i];
  }
  return out;
}

using Fold = void (*)(std::uint8_t*, std::size_t, std::span<const std::span<const std::uint8_t>>);

// xor_fold and each of its forms this machine can run.
std::vector<std::pair<const char*, Fold>> folds() {
  std::vector<std::pair<const char*, Fold>> out = {{"picked", fec::xor_fold}};
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512bw")) out.emplace_back("avx512", fec::detail::xor_fold_avx512);
  if (__builtin_cpu_supports("avx2")) out.emplace_back("avx2", fec::detail::xor_fold_avx2);
  out.emplace_back("sse2", fec::detail::xor_fold_sse2);
#endif
  return out;
}

void check_fold(Fold fold) {
  std::mt19937 rng(7);
  const auto random_bytes = [&](std::size_t len) {
    Bytes b(len);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  // Folds `sources` into n bytes and compares with the byte-wise XOR; the
  // guard bytes after dst stay untouched.
  const auto check = [&](std::size_t n, const std::vector<Bytes>& sources, const char* what) {
    const std::vector<std::span<const std::uint8_t>> views(sources.begin(), sources.end());
    Bytes dst(n + 64, 0xAB);
    fold(dst.data(), n, views);
    EXPECT_EQ(Bytes(dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(n)), xor_reference(n, sources))
        << sources.size() << " " << what << ", n " << n;
    EXPECT_EQ(std::count(dst.begin() + static_cast<std::ptrdiff_t>(n), dst.end(), 0xAB), 64) << n;
  };
  // Lengths on and around the 16-, 32-, 64- and 128-byte steps, mixed
  // within one fold, over one source, two, an odd count and many.
  const std::vector<std::size_t> lengths = {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 1199, 1200, 1500};
  for (std::size_t count : {1, 2, 3, 20}) {
    for (std::size_t n : lengths) {
      std::vector<Bytes> sources;
      for (std::size_t k = 0; k < count; ++k) sources.push_back(random_bytes(lengths[(k * 5 + n) % lengths.size()]));
      check(n, sources, "mixed sources");
    }
  }
  // Every source reaching dst's end (a group of full packets): whole chunks
  // of one to eight vectors and more, then the tail, at and past each size.
  for (std::size_t count : {1, 2, 20}) {
    for (std::size_t n : {1, 63, 64, 65, 128, 200, 256, 320, 384, 448, 511, 512, 513, 575, 1023, 1024, 1088, 1200, 1500}) {
      std::vector<Bytes> sources;
      for (std::size_t k = 0; k < count; ++k) sources.push_back(random_bytes(n + (k % 2) * 70));
      check(n, sources, "full sources");
    }
  }
  // dst may be the first source itself, as a running XOR is.
  Bytes acc = random_bytes(100);
  const Bytes other = random_bytes(1300);
  const Bytes want = xor_reference(1300, {acc, other});
  acc.resize(1300);
  const std::span<const std::uint8_t> both[] = {std::span<const std::uint8_t>(acc).first(100), other};
  fold(acc.data(), 1300, std::span<const std::span<const std::uint8_t>>(both));
  EXPECT_EQ(acc, want);
}

TEST(XorFold, MatchesTheByteWiseXorAtEveryVectorEdge) {
  for (const auto& [name, fold] : folds()) {
    SCOPED_TRACE(name);
    check_fold(fold);
  }
}

TEST(XorEncoder, LentPacketsGiveTheSameParityOrNone) {
  // Mixed lengths across two groups and the sequence wrap.
  std::map<std::uint16_t, Bytes> sent;
  fec::FecEncoder folding, lending;
  folding.set_group_size(4);
  lending.set_group_size(4);
  const auto lend = [&](std::uint16_t s) {
    const auto it = sent.find(s);
    return it == sent.end() ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(it->second);
  };
  int parities = 0;
  for (std::uint16_t s = 65532, i = 0; i < 8; ++s, ++i) {
    sent[s] = rtp(s, 1, false, 12 + (i * 397) % 1400);
    auto a = folding.push(s, sent[s]);
    auto b = lending.push_lent(s, sent[s], lend);
    ASSERT_EQ(a.has_value(), b.has_value()) << s;
    if (a) {
      EXPECT_EQ(*a, *b) << s;
    }
    parities += a.has_value();
  }
  EXPECT_EQ(parities, 2);

  // A lent packet that is gone, or not the one pushed, drops the group; the
  // next group goes on.
  fec::FecEncoder enc;
  enc.set_group_size(3);
  sent.clear();
  for (std::uint16_t s = 10; s < 13; ++s) {
    sent[s] = rtp(s, 1, false, 100);
    if (s == 12) sent.erase(10);
    EXPECT_FALSE(enc.push_lent(s, sent[s], lend)) << s;
  }
  for (std::uint16_t s = 13; s < 16; ++s) {
    sent[s] = rtp(s, 1, false, 100);
    if (s == 15) sent[13] = rtp(13, 1, false, 99);
    EXPECT_FALSE(enc.push_lent(s, sent[s], lend)) << s;
  }
  for (std::uint16_t s = 16; s < 19; ++s) sent[s] = rtp(s, 1, false, 100);
  EXPECT_FALSE(enc.push_lent(16, sent[16], lend));
  EXPECT_FALSE(enc.push_lent(17, sent[17], lend));
  const auto parity = enc.push_lent(18, sent[18], lend);
  ASSERT_TRUE(parity);
  EXPECT_EQ(quillory_proto::wire::get_be16(&(*parity)[1]), 16);
}

// Feeds the packets (except `lost`) to a decoder and returns it.
fec::FecDecoder xor_decoder_with(const std::vector<std::pair<std::uint16_t, Bytes>>& pkts,
                                 std::vector<std::uint16_t> lost) {
  fec::FecDecoder dec;
  for (const auto& [s, p] : pkts) {
    if (std::find(lost.begin(), lost.end(), s) == lost.end()) dec.history().push_shared(s, packet(p));
  }
  return dec;
}

TEST(XorDecoder, RebuildsExactlyOneLossPerGroupAcrossTheWrap) {
  fec::FecEncoder enc;
  enc.set_group_size(5);
  std::vector<std::pair<std::uint16_t, Bytes>> pkts;
  std::optional<Bytes> parity;
  for (std::uint16_t s = 65534, i = 0; i < 5; ++s, ++i) {
    pkts.emplace_back(s, rtp(s, 9, false, 40 + i * 13));
    parity = enc.push(s, pkts.back().second);
  }
  ASSERT_TRUE(parity);
  for (std::size_t i = 0; i < pkts.size(); ++i) {
    auto dec = xor_decoder_with(pkts, {pkts[i].first});
    auto r = dec.on_parity(body(*parity));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->seq, pkts[i].first);
    EXPECT_EQ(Bytes(r->bytes.data().begin(), r->bytes.data().end()), pkts[i].second);
    EXPECT_NE(dec.history().find(pkts[i].first), nullptr);  // kept for later parity
    EXPECT_EQ(dec.last_count(), 5);
  }
  EXPECT_FALSE(xor_decoder_with(pkts, {}).on_parity(body(*parity)));
  EXPECT_FALSE(xor_decoder_with(pkts, {65534, 0}).on_parity(body(*parity)));
  // A duplicate in the history counts once.
  auto dup = xor_decoder_with(pkts, {1});
  dup.history().push_shared(65535, packet(pkts[1].second));
  EXPECT_TRUE(dup.on_parity(body(*parity)));
}

TEST(XorDecoder, IgnoresMalformedParity) {
  fec::FecDecoder dec;
  const Bytes count_zero = {0, 1, 0, 0, 10, 1};
  EXPECT_FALSE(dec.on_parity(count_zero));
  EXPECT_EQ(dec.last_count(), 0);
  EXPECT_FALSE(dec.on_parity(Bytes{0, 1, 2, 0, 10}));  // no parity bytes
  EXPECT_FALSE(dec.on_parity(Bytes(5 + 1501, 1)));     // too many parity bytes
  EXPECT_EQ(dec.last_count(), 0);
  // Lost packet 1 of group {0, 1}; a length XOR that rebuilds 0 or too many bytes gives nothing.
  dec.history().push_shared(0, packet(Bytes(4, 9)));
  EXPECT_FALSE(dec.on_parity(Bytes{0, 0, 2, 0, 4, 9, 9, 9, 9}));  // length 0
  EXPECT_FALSE(dec.on_parity(Bytes{0, 0, 2, 0, 9, 9, 9, 9, 9}));  // 4 ^ 9 = 13 > 4
  auto ok = dec.on_parity(Bytes{0, 0, 2, 0, 4 ^ 3, 9 ^ 1, 9 ^ 2, 9 ^ 3, 9});
  ASSERT_TRUE(ok);
  EXPECT_EQ(Bytes(ok->bytes.data().begin(), ok->bytes.data().end()), (Bytes{1, 2, 3}));
}

// ---- Reed-Solomon parity ------------------------------------------------

std::vector<Bytes> frame_parity(fec::RsFecEncoder& enc, std::uint16_t first, std::size_t n, std::uint32_t ts,
                                std::vector<std::pair<std::uint16_t, Bytes>>* pkts = nullptr) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < n; ++i) {
    const auto s = static_cast<std::uint16_t>(first + i);
    Bytes p = rtp(s, ts, i + 1 == n, 100 + (i * 37) % 900);
    auto parity = enc.push(s, p);
    if (i + 1 < n) {
      EXPECT_TRUE(parity.empty());
    }
    out.insert(out.end(), parity.begin(), parity.end());
    if (pkts) pkts->emplace_back(s, std::move(p));
  }
  return out;
}

struct RsHeader {
  std::uint16_t first;
  int k, m, index, shard_len;
};
RsHeader header(const Bytes& p) {
  return {quillory_proto::wire::get_be16(&p[1]), p[3], p[4], p[5], quillory_proto::wire::get_be16(&p[6])};
}

TEST(RsEncoder, ParityCountFollowsTheRatio) {
  struct Case {
    float ratio;
    std::size_t packets;
    int m;
  };
  for (const Case& c : {Case{0.2f, 10, 2}, Case{0.2f, 1, 1}, Case{0.05f, 3, 1}, Case{1.0f, 200, 55}}) {
    fec::RsFecEncoder enc;
    enc.set_ratio(c.ratio);
    auto parity = frame_parity(enc, 1000, c.packets, 1);
    ASSERT_EQ(parity.size(), static_cast<std::size_t>(c.m)) << c.ratio << " " << c.packets;
    for (int j = 0; j < c.m; ++j) {
      const auto h = header(parity[j]);
      EXPECT_EQ(parity[j][0], 4);
      EXPECT_EQ(h.first, 1000);
      EXPECT_EQ(h.k, static_cast<int>(c.packets));
      EXPECT_EQ(h.m, c.m);
      EXPECT_EQ(h.index, j);
      EXPECT_EQ(parity[j].size(), 8u + h.shard_len);
    }
  }
}

TEST(RsEncoder, LongFramesSplitAndBreaksCloseOrDropTheBlock) {
  fec::RsFecEncoder enc;
  enc.set_ratio(0.1f);
  auto parity = frame_parity(enc, 65000, 450, 7);
  std::vector<RsHeader> blocks;
  for (const auto& p : parity) {
    if (header(p).index == 0) blocks.push_back(header(p));
  }
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].k, 200);
  EXPECT_EQ(blocks[1].k, 200);
  EXPECT_EQ(blocks[2].k, 50);
  EXPECT_EQ(blocks[1].first, static_cast<std::uint16_t>(65200));
  EXPECT_EQ(blocks[2].first, static_cast<std::uint16_t>(65400));

  // A timestamp change closes the open block with parity.
  EXPECT_TRUE(enc.push(100, rtp(100, 1, false, 50)).empty());
  EXPECT_TRUE(enc.push(101, rtp(101, 1, false, 50)).empty());
  auto closed = enc.push(102, rtp(102, 2, false, 50));
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(header(closed[0]).first, 100);
  EXPECT_EQ(header(closed[0]).k, 2);
  // A gap drops the open block (102) without parity.
  EXPECT_TRUE(enc.push(104, rtp(104, 2, true, 50)).size() == 1u);
  EXPECT_EQ(header(enc.push(105, rtp(105, 3, true, 50))[0]).first, 105);
  // Too short, too long, or ratio 0: nothing.
  EXPECT_TRUE(enc.push(106, Bytes(11, 0)).empty());
  EXPECT_TRUE(enc.push(107, Bytes(1501, 0)).empty());
  enc.set_ratio(0.0f);
  EXPECT_TRUE(enc.push(108, rtp(108, 3, true, 50)).empty());
}

TEST(RsEncoder, RatioChangesBelowTheEpsilonAreIgnored) {
  fec::RsFecEncoder enc;
  enc.set_ratio(0.2f);
  enc.set_ratio(0.20005f);
  EXPECT_EQ(enc.ratio(), 0.2f);
  enc.set_ratio(-1.0f);
  EXPECT_EQ(enc.ratio(), 0.0f);
}

TEST(RsDecoder, RebuildsOnceEnoughParityArrived) {
  fec::RsFecEncoder enc;
  enc.set_ratio(0.2f);
  std::vector<std::pair<std::uint16_t, Bytes>> pkts;
  auto parity = frame_parity(enc, 500, 10, 3, &pkts);
  ASSERT_EQ(parity.size(), 2u);
  fec::RsFecDecoder dec;
  for (const auto& [s, p] : pkts) {
    if (s != 502 && s != 507) dec.history().push_shared(s, packet(p));
  }
  EXPECT_TRUE(dec.on_parity(body(parity[0])).empty());
  EXPECT_EQ(dec.open_blocks(), 1u);
  EXPECT_TRUE(dec.on_parity(body(parity[0])).empty());  // the same shard again does not count twice
  auto rebuilt = dec.on_parity(body(parity[1]));
  ASSERT_EQ(rebuilt.size(), 2u);
  EXPECT_EQ(rebuilt[0].seq, 502);
  EXPECT_EQ(rebuilt[1].seq, 507);
  EXPECT_EQ(Bytes(rebuilt[0].bytes.data().begin(), rebuilt[0].bytes.data().end()), pkts[2].second);
  EXPECT_EQ(Bytes(rebuilt[1].bytes.data().begin(), rebuilt[1].bytes.data().end()), pkts[7].second);
  EXPECT_NE(dec.history().find(507), nullptr);
  EXPECT_EQ(dec.open_blocks(), 0u);
  EXPECT_FLOAT_EQ(dec.ratio(), 0.2f);
}

TEST(RsDecoder, CompleteBlocksCloseAndOldBlocksAreEvicted) {
  fec::RsFecEncoder enc;
  enc.set_ratio(0.5f);
  std::vector<std::pair<std::uint16_t, Bytes>> pkts;
  auto parity = frame_parity(enc, 0, 4, 3, &pkts);
  fec::RsFecDecoder dec;
  for (const auto& [s, p] : pkts) dec.history().push_shared(s, packet(p));
  EXPECT_TRUE(dec.on_parity(body(parity[0])).empty());
  EXPECT_EQ(dec.open_blocks(), 0u);

  fec::RsFecDecoder many;
  for (std::uint16_t b = 0; b < 33; ++b) {
    Bytes p = {0, static_cast<std::uint8_t>(b), 2, 2, 0, 0, 14};  // waits for a second shard
    p.resize(7 + 14, 0);
    EXPECT_TRUE(many.on_parity(p).empty());
  }
  EXPECT_EQ(many.open_blocks(), fec::kMaxOpenBlocks);
}

TEST(RsDecoder, RefusesMalformedParity) {
  auto with = [](std::uint8_t k, std::uint8_t m, std::uint8_t index, std::uint16_t len, std::size_t shard) {
    Bytes p = {0, 0, k, m, index, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    p.resize(7 + shard, 1);
    return p;
  };
  const std::vector<Bytes> bad = {
      Bytes{0, 0, 1, 1, 0, 0},  // too short
      with(1, 1, 1, 14, 14),    // index beyond m
      with(0, 1, 0, 14, 14),    // k 0
      with(201, 1, 0, 14, 14),  // k over 200
      with(200, 56, 0, 14, 14), // k + m over 255
      with(1, 0, 0, 14, 14),    // m 0
      with(1, 1, 0, 1, 1),      // shard length 1
      with(1, 1, 0, 1503, 1503),
      with(1, 1, 0, 14, 13),  // shard cut short
  };
  for (const auto& p : bad) {
    fec::RsFecDecoder dec;
    EXPECT_TRUE(dec.on_parity(p).empty());
    EXPECT_EQ(dec.open_blocks(), 0u);
  }
  // A rebuilt shard whose length field is 11 is skipped.
  auto rs = fec::ReedSolomon::make(1, 1);
  Bytes shard = {0, 11};
  shard.resize(14, 5);
  Bytes par(14);
  const std::uint8_t* in[] = {shard.data()};
  std::uint8_t* out[] = {par.data()};
  rs->encode(14, in, out);
  Bytes p = {0, 0, 1, 1, 0, 0, 14};
  p.insert(p.end(), par.begin(), par.end());
  fec::RsFecDecoder dec;
  EXPECT_TRUE(dec.on_parity(p).empty());
  EXPECT_EQ(dec.open_blocks(), 0u);  // repaired, nothing usable
}

// ---- Loss recovery ------------------------------------------------------

using fec::NackList;
using fec::Observation;
using fec::ResetSignal;

TEST(LossRecovery, GapsAreRequestedAndLateArrivalsCounted) {
  quillory_base::rt::ManualClock clock;
  fec::VideoReceiveRecovery rec;
  EXPECT_EQ(rec.observe_native_with_clock(10, true, clock), Observation{});
  EXPECT_EQ(rec.observe_native_with_clock(11, true, clock), Observation{});
  EXPECT_EQ(rec.observe_native_with_clock(14, true, clock), (Observation{NackList{12, 13}}));
  EXPECT_EQ(rec.unrecovered(), 2u);
  EXPECT_EQ(rec.requested(), 2u);
  EXPECT_EQ(rec.observe_native_with_clock(12, true, clock), Observation{});
  EXPECT_EQ(rec.unrecovered(), 1u);
  EXPECT_EQ(rec.late(), 1u);
  EXPECT_EQ(rec.seen(), 4u);
  EXPECT_EQ(rec.observe_native_with_clock(14, true, clock), Observation{});  // duplicate of the newest
}

TEST(LossRecovery, WrapJumpsAndLatePackets) {
  quillory_base::rt::ManualClock clock;
  struct Case {
    std::uint16_t a, b;
    Observation expect;
    std::uint16_t highest_after;
  };
  NackList ninety_nine;
  for (std::uint16_t s = 501; s < 600; ++s) ninety_nine.push_back(s);
  const std::vector<Case> cases = {
      {65535, 1, NackList{0}, 1},
      {500, 600, ninety_nine, 600},
      {500, 628, Observation{}, 628},  // 127 numbers, checked below
      {500, 700, ResetSignal{}, 700},
      {500, 450, Observation{}, 500},
      {500, 300, ResetSignal{}, 300},
      {500, 372, Observation{}, 500},  // 128 behind
      {500, 371, ResetSignal{}, 371},  // 129 behind
  };
  for (const auto& c : cases) {
    fec::VideoReceiveRecovery rec;
    rec.observe_native_with_clock(c.a, true, clock);
    auto o = rec.observe_native_with_clock(c.b, true, clock);
    if (c.b == 628) {
      ASSERT_TRUE(std::holds_alternative<NackList>(o));
      EXPECT_EQ(std::get<NackList>(o).size(), 127u);
      EXPECT_EQ(std::get<NackList>(o).back(), 627);
    } else {
      EXPECT_EQ(o, c.expect) << c.a << " -> " << c.b;
    }
    EXPECT_EQ(rec.highest(), c.highest_after) << c.a << " -> " << c.b;
    if (std::holds_alternative<ResetSignal>(o)) {
      EXPECT_EQ(rec.missing_count(), 0u);
    }
  }
}

TEST(LossRecovery, ResetClearsMissingAndDecoders) {
  quillory_base::rt::ManualClock clock;
  fec::VideoReceiveRecovery rec;
  rec.remember_native(500, packet(Bytes(20, 1)));
  rec.observe_native_with_clock(500, true, clock);
  rec.observe_native_with_clock(510, true, clock);
  EXPECT_EQ(rec.missing_count(), 9u);
  EXPECT_EQ(rec.observe_native_with_clock(700, true, clock), Observation{ResetSignal{}});
  EXPECT_EQ(rec.missing_count(), 0u);
  EXPECT_EQ(rec.xor_decoder().history().find(500), nullptr);
  EXPECT_EQ(rec.rs_decoder().history().find(500), nullptr);
  EXPECT_EQ(rec.unrecovered(), 9u);  // a reset does not lower it
}

TEST(LossRecovery, DisabledRequestsStillTrackAndSweep) {
  quillory_base::rt::ManualClock clock;
  fec::VideoReceiveRecovery rec;
  rec.observe_native_with_clock(1, false, clock);
  EXPECT_EQ(rec.observe_native_with_clock(4, false, clock), Observation{});
  EXPECT_EQ(rec.missing_count(), 2u);
  EXPECT_EQ(rec.unrecovered(), 2u);
  clock.advance(std::chrono::milliseconds(60));
  auto age = [&](const fec::VideoReceiveRecovery::Missing& m) { return clock.now() - m.since; };
  auto [again, given_up] = rec.sweep_with_age(std::chrono::seconds(1), std::chrono::milliseconds(50), false, age);
  EXPECT_EQ(again.size(), 2u);
  EXPECT_EQ(given_up, 0u);
  EXPECT_EQ(rec.requested(), 0u);
}

TEST(LossRecovery, SweepReRequestsOnceThenGivesUp) {
  quillory_base::rt::ManualClock clock;
  fec::VideoReceiveRecovery rec;
  rec.observe_native_with_clock(1, true, clock);
  rec.observe_native_with_clock(3, true, clock);  // 2 missing, requested once
  auto age = [&](const fec::VideoReceiveRecovery::Missing& m) { return clock.now() - m.since; };
  const auto give_up = std::chrono::milliseconds(500);
  const auto again_after = std::chrono::milliseconds(50);
  EXPECT_TRUE(rec.sweep_with_age(give_up, again_after, true, age).first.empty());
  clock.advance(std::chrono::milliseconds(60));
  EXPECT_EQ(rec.sweep_with_age(give_up, again_after, true, age).first, NackList{2});
  EXPECT_TRUE(rec.sweep_with_age(give_up, again_after, true, age).first.empty());
  EXPECT_EQ(rec.requested(), 2u);
  clock.advance(std::chrono::milliseconds(500));
  auto [again, given_up] = rec.sweep_with_age(give_up, again_after, true, age);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(given_up, 1u);
  EXPECT_EQ(rec.missing_count(), 0u);
  EXPECT_EQ(rec.unrecovered(), 1u);  // giving up does not lower it
  rec.reset_counters();
  EXPECT_EQ(rec.unrecovered() + rec.requested() + rec.seen() + rec.late() + rec.repaired(), 0u);
}

TEST(LossRecovery, ParityRepairsAndTheirCounters) {
  quillory_base::rt::ManualClock clock;
  fec::VideoReceiveRecovery rec;
  fec::FecEncoder enc;
  enc.set_group_size(10);
  std::optional<Bytes> parity;
  for (std::uint16_t s = 0; s < 10; ++s) {
    Bytes p = rtp(s, 0, false, 60);
    parity = enc.push(s, p);
    if (s == 4) continue;
    rec.remember_native(s, packet(p));
    rec.observe_native_with_clock(s, true, clock);
  }
  ASSERT_TRUE(parity);
  EXPECT_TRUE(rec.is_missing(4));
  auto [repairs, ratio] = rec.prepare_parity(false, body(*parity));
  EXPECT_FLOAT_EQ(ratio, 0.1f);
  EXPECT_TRUE(rec.is_missing(4));  // until the caller delivered it
  auto r = repairs.next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->seq, 4);
  EXPECT_FALSE(repairs.next());
  rec.complete_fec(4);
  EXPECT_FALSE(rec.is_missing(4));
  EXPECT_EQ(rec.unrecovered(), 0u);
  EXPECT_EQ(rec.repaired(), 1u);
  rec.complete_fec(99);  // never missing: still counted
  EXPECT_EQ(rec.repaired(), 2u);
  EXPECT_EQ(rec.unrecovered(), 0u);

  fec::VideoReceiveRecovery fresh;
  EXPECT_EQ(fresh.prepare_parity(false, Bytes{0, 0, 0, 0, 0, 0}).second, 0.0f);
}

}  // namespace
