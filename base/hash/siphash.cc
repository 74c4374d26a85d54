#include "base/hash/siphash.h"

#include <bit>
#include <cstring>

namespace quillory_base::hash {
namespace {

std::uint64_t load_le(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

}  // namespace

template <int C, int D>
BasicSipHasher<C, D>::BasicSipHasher(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ull),
      v1_(k1 ^ 0x646f72616e646f6dull),
      v2_(k0 ^ 0x6c7967656e657261ull),
      v3_(k1 ^ 0x7465646279746573ull) {}

template <int C, int D>
void BasicSipHasher<C, D>::sip_round() {
  v0_ += v1_; v1_ = std::rotl(v1_, 13); v1_ ^= v0_; v0_ = std::rotl(v0_, 32);
  v2_ += v3_; v3_ = std::rotl(v3_, 16); v3_ ^= v2_;
  v0_ += v3_; v3_ = std::rotl(v3_, 21); v3_ ^= v0_;
  v2_ += v1_; v1_ = std::rotl(v1_, 17); v1_ ^= v2_; v2_ = std::rotl(v2_, 32);
}

template <int C, int D>
void BasicSipHasher<C, D>::compress(std::uint64_t m) {
  v3_ ^= m;
  for (int i = 0; i < C; ++i) sip_round();
  v0_ ^= m;
}

template <int C, int D>
void BasicSipHasher<C, D>::update(std::span<const std::uint8_t> bytes) {
  length_ += bytes.size();
  std::size_t pos = 0;
  // Fill a partial word first, then whole words straight from the input.
  while (tail_len_ != 0 && pos < bytes.size()) {
    tail_ |= static_cast<std::uint64_t>(bytes[pos++]) << (8 * tail_len_);
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  for (; pos + 8 <= bytes.size(); pos += 8) compress(load_le(bytes.data() + pos));
  for (; pos < bytes.size(); ++pos) tail_ |= static_cast<std::uint64_t>(bytes[pos]) << (8 * tail_len_++);
}

template <int C, int D>
void BasicSipHasher<C, D>::update(std::string_view bytes) {
  update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

template <int C, int D>
std::uint64_t BasicSipHasher<C, D>::finish() {
  compress(tail_ | (length_ << 56));
  v2_ ^= 0xff;
  for (int i = 0; i < D; ++i) sip_round();
  return v0_ ^ v1_ ^ v2_ ^ v3_;
}

template class BasicSipHasher<1, 3>;
template class BasicSipHasher<2, 4>;

}  // namespace quillory_base::hash
