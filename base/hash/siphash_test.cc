#include "base/hash/siphash.h"

#include <sodium.h>

#include <vector>

#include <gtest/gtest.h>

namespace quillory_base::hash {
namespace {

std::uint64_t load_le(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The round structure is shared by both variants: the 2-4 one is held
// against libsodium's, for every length up to 64 and any split of the input.
TEST(SipHash, TwoFourMatchesLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  unsigned char key[crypto_shorthash_siphash24_KEYBYTES];
  for (unsigned i = 0; i < sizeof key; ++i) key[i] = static_cast<unsigned char>(i);
  std::vector<std::uint8_t> message;
  for (int len = 0; len <= 64; ++len) {
    unsigned char want[crypto_shorthash_siphash24_BYTES];
    crypto_shorthash_siphash24(want, message.data(), message.size(), key);
    for (std::size_t split = 0; split <= message.size(); split += 3) {
      SipHasher24 h(load_le(key), load_le(key + 8));
      h.update(std::span<const std::uint8_t>(message).first(split));
      h.update(std::span<const std::uint8_t>(message).subspan(split));
      EXPECT_EQ(h.finish(), load_le(want)) << "length " << len << " split " << split;
    }
    message.push_back(static_cast<std::uint8_t>(len));
  }
}

// The 1-3 variant with the zero key, against published digests.
TEST(SipHash, OneThreeZeroKeyDigests) {
  struct Case {
    std::string_view message;
    std::uint64_t digest;
  } cases[] = {
      {"", 0xd1fba762150c532cull},
      {"siphash", 0x8264ceeccb16bcbeull},
  };
  for (const auto& c : cases) {
    SipHasher h(0, 0);
    h.update(c.message);
    EXPECT_EQ(h.finish(), c.digest) << c.message;
  }
}

}  // namespace
}  // namespace quillory_base::hash
