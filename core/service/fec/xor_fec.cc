#include "core/service/fec/xor_fec.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/service/media.h"
#include "proto/wire.h"

namespace quillory_core::service::fec {
namespace {

namespace wire = quillory_proto::wire;

// Offsets within a parity packet without its kind byte.
constexpr std::size_t kBaseAt = 0;
constexpr std::size_t kCountAt = 2;
constexpr std::size_t kLengthXorAt = 3;
constexpr std::size_t kParityAt = 5;

using Source = std::span<const std::uint8_t>;

// The bytes of `src` in [at, at + width), zero past its end, into `out`.
inline void tail_of(const Source& src, std::size_t at, std::size_t width, std::uint8_t* out) {
  const std::size_t have = src.size() > at ? std::min(src.size() - at, width) : 0;
  std::memset(out, 0, width);
  if (have > 0) std::memcpy(out, src.data() + at, have);
}

inline std::size_t shortest(std::span<const Source> sources) {
  std::size_t n = SIZE_MAX;
  for (const Source& s : sources) n = std::min(n, s.size());
  return sources.empty() ? 0 : n;
}

#if defined(__x86_64__)
__attribute__((target("avx512f,avx512bw"))) inline __m512i load_avx512(const Source& src, std::size_t at) {
  if (src.size() >= at + 64) return _mm512_loadu_si512(src.data() + at);
  if (src.size() <= at) return _mm512_setzero_si512();
  return _mm512_maskz_loadu_epi8((std::uint64_t{1} << (src.size() - at)) - 1, src.data() + at);
}

__attribute__((target("avx2"))) inline __m256i load_avx2(const Source& src, std::size_t at) {
  if (src.size() >= at + 32) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src.data() + at));
  if (src.size() <= at) return _mm256_setzero_si256();
  alignas(32) std::uint8_t tail[32];
  tail_of(src, at, 32, tail);
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
}

inline __m128i load_sse2(const Source& src, std::size_t at) {
  if (src.size() >= at + 16) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(src.data() + at));
  if (src.size() <= at) return _mm_setzero_si128();
  alignas(16) std::uint8_t tail[16];
  tail_of(src, at, 16, tail);
  return _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
}

// Folding the whole vectors where every source has them: chunk<V>(dst, i,
// sources) sets dst[i, i + kWidth * V) to the XOR of the sources there. Its V
// accumulators stay in registers while each source is read once, so a
// source's pointer is loaded once per chunk and the V chains of XORs run side
// by side.
struct Avx512 {
  static constexpr std::size_t kWidth = 64;
  template <int V>
  __attribute__((target("avx512f,avx512bw"))) static void chunk(std::uint8_t* dst, std::size_t i,
                                                                std::span<const Source> sources) {
    __m512i a[V];
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) a[v] = _mm512_setzero_si512();
    for (const Source& s : sources) {
      const std::uint8_t* p = s.data() + i;
#pragma GCC unroll 16
      for (int v = 0; v < V; ++v) a[v] = _mm512_xor_si512(a[v], _mm512_loadu_si512(p + kWidth * v));
    }
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) _mm512_storeu_si512(dst + i + kWidth * v, a[v]);
  }
};

struct Avx2 {
  static constexpr std::size_t kWidth = 32;
  template <int V>
  __attribute__((target("avx2"))) static void chunk(std::uint8_t* dst, std::size_t i, std::span<const Source> sources) {
    __m256i a[V];
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) a[v] = _mm256_setzero_si256();
    for (const Source& s : sources) {
      const std::uint8_t* p = s.data() + i;
#pragma GCC unroll 16
      for (int v = 0; v < V; ++v) {
        a[v] = _mm256_xor_si256(a[v], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + kWidth * v)));
      }
    }
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + kWidth * v), a[v]);
  }
};

// The whole vectors of dst[0, common) in chunks of eight, then one chunk of
// what is left; returns where they end.
template <class Isa>
std::size_t fold_whole(std::uint8_t* dst, std::size_t common, std::span<const Source> sources) {
  constexpr std::size_t w = Isa::kWidth;
  std::size_t i = 0;
  for (; i + 8 * w <= common; i += 8 * w) Isa::template chunk<8>(dst, i, sources);
  const std::size_t left = (common - i) / w;
  switch (left) {
    case 7: Isa::template chunk<7>(dst, i, sources); break;
    case 6: Isa::template chunk<6>(dst, i, sources); break;
    case 5: Isa::template chunk<5>(dst, i, sources); break;
    case 4: Isa::template chunk<4>(dst, i, sources); break;
    case 3: Isa::template chunk<3>(dst, i, sources); break;
    case 2: Isa::template chunk<2>(dst, i, sources); break;
    case 1: Isa::template chunk<1>(dst, i, sources); break;
    default: break;
  }
  return i + left * w;
}
#endif

}  // namespace

namespace detail {
#if defined(__x86_64__)
// The fold walks dst in vector-wide steps. Up to the shortest source's end no
// source needs a length check and whole chunks of vectors are folded at once;
// past it each source is loaded whole, masked at its end, or not at all.
__attribute__((target("avx512f,avx512bw"))) void xor_fold_avx512(std::uint8_t* dst, std::size_t n,
                                                             std::span<const Source> sources) {
  const std::size_t common = std::min(n, shortest(sources));
  std::size_t i = fold_whole<Avx512>(dst, common, sources);
  if (common == n && i < n) {
    // Every source reaches n: one masked step, the same mask for all.
    const __mmask64 mask = (std::uint64_t{1} << (n - i)) - 1;
    __m512i a = _mm512_setzero_si512();
    for (const Source& s : sources) a = _mm512_xor_si512(a, _mm512_maskz_loadu_epi8(mask, s.data() + i));
    _mm512_mask_storeu_epi8(dst + i, mask, a);
    return;
  }
  for (; i < n; i += 64) {
    __m512i a = _mm512_setzero_si512();
    for (const Source& s : sources) a = _mm512_xor_si512(a, load_avx512(s, i));
    const std::size_t left = n - i;
    if (left >= 64) {
      _mm512_storeu_si512(dst + i, a);
    } else {
      _mm512_mask_storeu_epi8(dst + i, (std::uint64_t{1} << left) - 1, a);
    }
  }
}

__attribute__((target("avx2"))) void xor_fold_avx2(std::uint8_t* dst, std::size_t n, std::span<const Source> sources) {
  std::size_t i = fold_whole<Avx2>(dst, std::min(n, shortest(sources)), sources);
  for (; i < n; i += 32) {
    __m256i a = _mm256_setzero_si256();
    for (const Source& s : sources) a = _mm256_xor_si256(a, load_avx2(s, i));
    alignas(32) std::uint8_t out[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(out), a);
    std::memcpy(dst + i, out, std::min<std::size_t>(32, n - i));
  }
}

// Every x86-64 has SSE2.
void xor_fold_sse2(std::uint8_t* dst, std::size_t n, std::span<const Source> sources) {
  for (std::size_t i = 0; i < n; i += 16) {
    __m128i a = _mm_setzero_si128();
    for (const Source& s : sources) a = _mm_xor_si128(a, load_sse2(s, i));
    alignas(16) std::uint8_t out[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(out), a);
    std::memcpy(dst + i, out, std::min<std::size_t>(16, n - i));
  }
}

#endif
}  // namespace detail

namespace {

#if defined(__x86_64__)
using Fold = void (*)(std::uint8_t*, std::size_t, std::span<const Source>);

Fold pick_fold() {
  if (__builtin_cpu_supports("avx512bw")) return detail::xor_fold_avx512;
  if (__builtin_cpu_supports("avx2")) return detail::xor_fold_avx2;
  return detail::xor_fold_sse2;
}
#else
// Elsewhere: 64-bit words, 32 bytes per step.
void fold_words(std::uint8_t* dst, std::size_t n, std::span<const Source> sources) {
  constexpr std::size_t kStep = 32;
  for (std::size_t i = 0; i < n; i += kStep) {
    std::uint64_t acc[kStep / 8] = {};
    for (const Source& s : sources) {
      std::uint64_t w[kStep / 8];
      tail_of(s, i, kStep, reinterpret_cast<std::uint8_t*>(w));
      for (std::size_t k = 0; k < kStep / 8; ++k) acc[k] ^= w[k];
    }
    std::memcpy(dst + i, acc, std::min(kStep, n - i));
  }
}
#endif

// A parity packet of `parity_bytes` parity bytes with its header written.
Bytes header(std::uint16_t base, std::uint8_t count, std::uint16_t length_xor, std::size_t parity_bytes) {
  Bytes out(kXorHeader + parity_bytes);
  out[0] = media::kXorParityKind;
  wire::put_be16(&out[1 + kBaseAt], base);
  out[1 + kCountAt] = count;
  wire::put_be16(&out[1 + kLengthXorAt], length_xor);
  return out;
}

}  // namespace

void xor_fold(std::uint8_t* dst, std::size_t n, std::span<const Source> sources) {
#if defined(__x86_64__)
  static const Fold impl = pick_fold();
  impl(dst, n, sources);
#else
  fold_words(dst, n, sources);
#endif
}

Bytes XorGroup::frame(std::uint16_t base, std::uint8_t count, std::uint16_t length_xor,
                      std::span<const std::uint8_t> accumulator) {
  Bytes out = header(base, count, length_xor, accumulator.size());
  std::memcpy(out.data() + kXorHeader, accumulator.data(), accumulator.size());
  return out;
}

void FecEncoder::set_group_size(std::uint8_t size) {
  group_size_ = size;
  drop_group();
  next_expected_.reset();
}

std::optional<Bytes> FecEncoder::push(std::uint16_t seq, std::span<const std::uint8_t> packet) {
  if (!start(seq, packet)) return std::nullopt;
  if (count_ == 0) {
    std::memcpy(accumulator_.data(), packet.data(), packet.size());  // the first packet starts the XOR as it is
    acc_len_ = packet.size();
  } else {
    const std::size_t n = std::max(acc_len_, packet.size());
    const Source both[] = {Source(accumulator_.data(), acc_len_), packet};
    xor_fold(accumulator_.data(), n, both);
    acc_len_ = n;
  }
  length_xor_ ^= static_cast<std::uint16_t>(packet.size());
  ++count_;
  if (count_ < group_size_) return std::nullopt;
  Bytes parity = XorGroup::frame(base_, count_, length_xor_, std::span(accumulator_.data(), acc_len_));
  drop_group();
  return parity;
}

Bytes FecEncoder::close_lent() {
  Bytes out = header(base_, count_, length_xor_, acc_len_);
  xor_fold(out.data() + kXorHeader, acc_len_, std::span(lent_.data(), count_));
  drop_group();
  return out;
}

std::optional<Repaired> FecDecoder::on_parity(std::span<const std::uint8_t> p) {
  const std::size_t n = p.size();
  if (n < kParityAt + 1 || n > kParityAt + kMaxFecPacket || p[kCountAt] == 0) return std::nullopt;
  const std::uint16_t base = wire::get_be16(&p[kBaseAt]);
  const std::uint8_t count = p[kCountAt];
  last_count_ = count;
  const std::size_t len_parity = n - kParityAt;
  sources_.clear();
  sources_.push_back(p.subspan(kParityAt));
  std::uint16_t length_acc = wire::get_be16(&p[kLengthXorAt]);
  seen_.reset();
  std::size_t marked = 0;
  history_.for_each([&](std::uint16_t seq, const PacketBytes& bytes) {
    const std::uint16_t d = static_cast<std::uint16_t>(seq - base);
    if (d >= count || seen_[d]) return;
    seen_[d] = true;
    ++marked;
    const auto data = bytes.data();
    sources_.push_back(data.first(std::min(data.size(), len_parity)));
    length_acc ^= static_cast<std::uint16_t>(data.size());
  });
  if (marked + 1 != count) return std::nullopt;
  std::size_t j = 0;
  while (seen_[j]) ++j;
  if (length_acc == 0 || length_acc > len_parity) return std::nullopt;
  Bytes rebuilt(length_acc);
  xor_fold(rebuilt.data(), length_acc, sources_);
  Repaired out{static_cast<std::uint16_t>(base + j), PacketBytes(std::move(rebuilt))};
  history_.push_shared(out.seq, out.bytes.share());
  return out;
}

}  // namespace quillory_core::service::fec
