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

// dst ^= src over n bytes. On x86-64 with AVX-512BW 64-byte vectors and
// one masked step for the tail (masked-off bytes are neither read nor
// written); with AVX2 32-byte vectors; otherwise 16 bytes per step, which
// every x86-64 has, or words elsewhere.
#if defined(__x86_64__)
__attribute__((target("avx512f,avx512bw"))) void xor_into_avx512(std::uint8_t* dst, const std::uint8_t* src,
                                                                  std::size_t n) {
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    const __m512i a0 = _mm512_loadu_si512(dst + i);
    const __m512i a1 = _mm512_loadu_si512(dst + i + 64);
    const __m512i b0 = _mm512_loadu_si512(src + i);
    const __m512i b1 = _mm512_loadu_si512(src + i + 64);
    _mm512_storeu_si512(dst + i, _mm512_xor_si512(a0, b0));
    _mm512_storeu_si512(dst + i + 64, _mm512_xor_si512(a1, b1));
  }
  for (; i + 64 <= n; i += 64) {
    _mm512_storeu_si512(dst + i, _mm512_xor_si512(_mm512_loadu_si512(dst + i), _mm512_loadu_si512(src + i)));
  }
  if (i < n) {
    const __mmask64 m = (std::uint64_t{1} << (n - i)) - 1;
    const __m512i a = _mm512_maskz_loadu_epi8(m, dst + i);
    const __m512i b = _mm512_maskz_loadu_epi8(m, src + i);
    _mm512_mask_storeu_epi8(dst + i, m, _mm512_xor_si512(a, b));
  }
}

__attribute__((target("avx2"))) void xor_into_avx2(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i + 32));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(a0, b0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32), _mm256_xor_si256(a1, b1));
  }
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(a, b));
  }
  for (; i < n; ++i) dst[i] ^= src[i];
}

void xor_into_sse2(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(a, b));
  }
  for (; i < n; ++i) dst[i] ^= src[i];
}

using XorInto = void (*)(std::uint8_t*, const std::uint8_t*, std::size_t);

XorInto pick_xor_into() {
  if (__builtin_cpu_supports("avx512bw")) return xor_into_avx512;
  if (__builtin_cpu_supports("avx2")) return xor_into_avx2;
  return xor_into_sse2;
}

void xor_into(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  static const XorInto impl = pick_xor_into();
  impl(dst, src, n);
}
#else
void xor_into(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  constexpr std::size_t kBlock = 32;
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    std::uint64_t a[kBlock / 8], b[kBlock / 8];
    std::memcpy(a, dst + i, kBlock);
    std::memcpy(b, src + i, kBlock);
    for (std::size_t w = 0; w < kBlock / 8; ++w) a[w] ^= b[w];
    std::memcpy(dst + i, a, kBlock);
  }
  for (; i < n; ++i) dst[i] ^= src[i];
}
#endif

}  // namespace

Bytes XorGroup::frame(std::uint16_t base, std::uint8_t count, std::uint16_t length_xor,
                      std::span<const std::uint8_t> accumulator) {
  Bytes out;
  out.reserve(kXorHeader + accumulator.size());
  out.push_back(media::kXorParityKind);
  wire::append_be16(out, base);
  out.push_back(count);
  wire::append_be16(out, length_xor);
  out.insert(out.end(), accumulator.begin(), accumulator.end());
  return out;
}

void FecEncoder::drop_group() {
  acc_len_ = 0;
  length_xor_ = 0;
  count_ = 0;
}

void FecEncoder::set_group_size(std::uint8_t size) {
  group_size_ = size;
  drop_group();
  next_expected_.reset();
}

std::optional<Bytes> FecEncoder::push(std::uint16_t seq, std::span<const std::uint8_t> packet) {
  if (packet.empty() || packet.size() > kMaxFecPacket || group_size_ == 0) return std::nullopt;
  if (next_expected_ != seq) {
    drop_group();
    base_ = seq;
  } else if (count_ == 0) {
    base_ = seq;
  }
  next_expected_ = static_cast<std::uint16_t>(seq + 1);
  if (count_ == 0) {
    std::memcpy(accumulator_.data(), packet.data(), packet.size());  // the first packet starts the XOR as it is
    acc_len_ = packet.size();
  } else {
    if (acc_len_ < packet.size()) {
      std::memset(accumulator_.data() + acc_len_, 0, packet.size() - acc_len_);
      acc_len_ = packet.size();
    }
    xor_into(accumulator_.data(), packet.data(), packet.size());
  }
  length_xor_ ^= static_cast<std::uint16_t>(packet.size());
  ++count_;
  if (count_ < group_size_) return std::nullopt;
  Bytes parity = XorGroup::frame(base_, count_, length_xor_, std::span(accumulator_.data(), acc_len_));
  drop_group();
  return parity;
}

std::optional<Repaired> FecDecoder::on_parity(std::span<const std::uint8_t> p) {
  const std::size_t n = p.size();
  if (n < kParityAt + 1 || n > kParityAt + kMaxFecPacket || p[kCountAt] == 0) return std::nullopt;
  const std::uint16_t base = wire::get_be16(&p[kBaseAt]);
  const std::uint8_t count = p[kCountAt];
  last_count_ = count;
  const std::size_t len_parity = n - kParityAt;
  work_.assign(p.begin() + kParityAt, p.end());
  std::uint16_t length_acc = wire::get_be16(&p[kLengthXorAt]);
  seen_.reset();
  std::size_t marked = 0;
  history_.for_each([&](std::uint16_t seq, const PacketBytes& bytes) {
    const std::uint16_t d = static_cast<std::uint16_t>(seq - base);
    if (d >= count || seen_[d]) return;
    seen_[d] = true;
    ++marked;
    const auto data = bytes.data();
    xor_into(work_.data(), data.data(), std::min(data.size(), len_parity));
    length_acc ^= static_cast<std::uint16_t>(data.size());
  });
  if (marked + 1 != count) return std::nullopt;
  std::size_t j = 0;
  while (seen_[j]) ++j;
  if (length_acc == 0 || length_acc > len_parity) return std::nullopt;
  Repaired out{static_cast<std::uint16_t>(base + j), PacketBytes(Bytes(work_.begin(), work_.begin() + length_acc))};
  history_.push_shared(out.seq, out.bytes.share());
  return out;
}

}  // namespace quillory_core::service::fec
