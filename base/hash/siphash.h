#pragma once

// SipHash with a chosen number of compression and finalisation rounds, 64-bit
// output: the clipboard's change hash and the agent's screen fingerprint (1
// and 3 rounds, zero key) and, with 2 and 4, the standard variant that tests
// hold it against. Not a MAC here: both users key it with zeros.
//
//   hash::SipHasher h(0, 0);         // the two 64-bit key halves
//   h.update(bytes); h.update(more);
//   std::uint64_t digest = h.finish();
//
// Pure; any thread; one hasher per thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quillory_base::hash {

template <int CompressionRounds, int FinalRounds>
class BasicSipHasher {
 public:
  BasicSipHasher(std::uint64_t k0, std::uint64_t k1);

  // Appends bytes; the digest is that of every byte given, in order.
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  void update_byte(std::uint8_t b) { update(std::span<const std::uint8_t>(&b, 1)); }

  // The digest of everything given so far; the hasher is not to be used after.
  std::uint64_t finish();

 private:
  void sip_round();
  void compress(std::uint64_t m);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;     // bytes not yet making a whole word, low first
  std::size_t tail_len_ = 0;
  std::uint64_t length_ = 0;   // all bytes given, modulo 2^64
};

using SipHasher = BasicSipHasher<1, 3>;
using SipHasher24 = BasicSipHasher<2, 4>;

extern template class BasicSipHasher<1, 3>;
extern template class BasicSipHasher<2, 4>;

}  // namespace quillory_base::hash
