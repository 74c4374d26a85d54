#include "core/crypto/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "core/crypto/identity.h"
#include "core/crypto/labels.h"
#include "core/crypto/primitives.h"

namespace quillory_core::crypto {
namespace {

using namespace std::chrono_literals;
using quillory_base::rt::ManualClock;

std::array<std::uint8_t, 32> filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> a;
  a.fill(b);
  return a;
}

std::vector<std::uint8_t> payload(std::size_t n = 100) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7);
  return v;
}

NoiseKeys test_keys() {
  NoiseKeys k;
  k.remote_static = filled(1);
  k.handshake_hash = filled(2);
  k.k1 = SecretBytes<32>(filled(3));
  k.k2 = SecretBytes<32>(filled(4));
  return k;
}

struct Pair {
  Session initiator;
  Session responder;
};

Pair v6_pair(const quillory_base::rt::Clock& clock) {
  const NoiseKeys k = test_keys();
  return {Session::from_noise(k, Direction::Initiator, clock),
          Session::from_noise(k, Direction::Responder, clock)};
}

bool opens(const Session& s, std::uint64_t counter, std::vector<std::uint8_t> wire) {
  return s.open_in_place(counter, wire).has_value();
}

TEST(V5Session, BothEndsAgreeWhateverTheSaltOrder) {
  const auto a = Identity::from_secret_bytes(filled(0x11));
  const auto b = Identity::from_secret_bytes(filled(0x22));
  const auto salt1 = filled(0xaa), salt2 = filled(0x55);
  auto sa = a.session(b.public_key, Direction::Initiator, 42, salt1, salt2);
  auto sb = b.session(a.public_key, Direction::Responder, 42, salt2, salt1);
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(sa->version(), 5);
  auto wire = sa->seal_owned(0, payload());
  ASSERT_TRUE(sb->open_in_place(0, wire));
  EXPECT_EQ(wire, payload());

  // Another session id gives another key.
  auto other = b.session(a.public_key, Direction::Responder, 43, salt1, salt2);
  EXPECT_FALSE(opens(*other, 1, sa->seal_owned(1, payload())));
}

TEST(V5Session, KeyIsSha256OfLabelSortedKeysSharedSaltsAndId) {
  const auto a = Identity::from_secret_bytes(filled(0x11));
  const auto b = Identity::from_secret_bytes(filled(0x22));
  const auto lo_salt = filled(0x10), hi_salt = filled(0x20);
  const bool a_lower = a.public_key < b.public_key;
  const auto shared = x25519(a.secret.span(), b.public_key);
  ASSERT_TRUE(shared);
  const std::array<std::uint8_t, 8> sid = {0, 0, 0, 0, 0, 0, 0x01, 0x02};
  std::vector<std::uint8_t> input(labels::kV5SessionKey.begin(), labels::kV5SessionKey.end());
  for (std::span<const std::uint8_t> part :
       {std::span<const std::uint8_t>(a_lower ? a.public_key : b.public_key),
        std::span<const std::uint8_t>(a_lower ? b.public_key : a.public_key),
        std::span<const std::uint8_t>(shared->span()), std::span<const std::uint8_t>(lo_salt),
        std::span<const std::uint8_t>(hi_salt), std::span<const std::uint8_t>(sid)})
    input.insert(input.end(), part.begin(), part.end());
  ASSERT_EQ(input.size(), 191u);
  const auto key = sha256(input);
  const Session expected = Session::from_v5_key(SecretBytes<32>(key), Direction::Responder);
  auto sa = a.session(b.public_key, Direction::Initiator, 0x0102, hi_salt, lo_salt);
  EXPECT_TRUE(opens(expected, 3, sa->seal_owned(3, payload())));
}

TEST(V5Session, LowOrderPeerKeyIsRefused) {
  const auto a = Identity::from_secret_bytes(filled(0x11));
  for (const auto& peer : {filled(0), std::array<std::uint8_t, 32>{1}}) {
    auto s = a.session(peer, Direction::Initiator, 1, filled(1), filled(2));
    ASSERT_FALSE(s);
    EXPECT_EQ(to_string(s.error()), "peer public key is a low-order point (non-contributory X25519 result)");
  }
}

TEST(Session, OwnDatagramDoesNotOpenOnTheSameSide) {
  ManualClock clock;
  auto [i, r] = v6_pair(clock);
  EXPECT_FALSE(opens(i, 5, i.seal_owned(5, payload())));
  EXPECT_TRUE(opens(r, 5, i.seal_owned(5, payload())));
  EXPECT_TRUE(opens(i, 5, r.seal_owned(5, payload())));
}

TEST(Session, TamperedDatagramFailsAndLeavesTheWindow) {
  ManualClock clock;
  auto [i, r] = v6_pair(clock);
  const auto wire = i.seal_owned(9, payload());
  for (std::size_t pos : {std::size_t{0}, wire.size() - 1}) {
    auto bad = wire;
    bad[pos] ^= 1;
    const auto before = bad;
    auto res = r.open_in_place(9, bad);
    ASSERT_FALSE(res);
    EXPECT_EQ(to_string(res.error()), "decryption failed (bad key, nonce, or tampered ciphertext)");
    EXPECT_EQ(bad, before);
  }
  std::vector<std::uint8_t> short_buffer(15);
  EXPECT_FALSE(r.open_in_place(9, short_buffer));
  EXPECT_FALSE(opens(r, 10, wire));  // wrong counter
  EXPECT_TRUE(opens(r, 9, wire));
  auto again = wire;
  auto res = r.open_in_place(9, again);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), CryptoError::Replay);
  EXPECT_EQ(again, wire);
}

TEST(ReplayWindow, FirstPacketIsAcceptedWhateverItsCounter) {
  for (std::uint64_t first : {std::uint64_t{0}, std::uint64_t{5000}, ~std::uint64_t{0}}) {
    ReplayWindow w;
    EXPECT_TRUE(Session::accept_authenticated(w, first));
    EXPECT_FALSE(Session::accept_authenticated(w, first));
  }
}

TEST(ReplayWindow, SlidingWindowTable) {
  struct Step {
    std::uint64_t counter;
    bool accepted;
  };
  const std::vector<std::vector<Step>> cases = {
      {{5000, true}, {3977, true}, {3977, false}, {3976, false}, {5000, false}},
      {{5000, true}, {6023, true}, {5000, false}, {5001, true}, {4999, false}},
      {{5000, true}, {6024, true}, {5000, false}, {5001, true}, {6023, true}, {6024, false}},
      {{5000, true}, {4999, true}, {5001, true}, {4999, false}, {3978, true}, {3977, false}},
      {{0, true}, {1023, true}, {0, false}, {1024, true}, {0, false}, {1, true}},
      {{1000, true},
       {1010, true},
       {1030, true},
       {1020, true},
       {1010, false},
       {6, false},
       {7, true},
       {7, false}},
      // Advancing past bit 1,023 clears the wrapped positions of old counters.
      {{1, true}, {5, true}, {1026, true}, {1025, true}, {1025, false}, {5, false}, {2, false}, {3, true}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    ReplayWindow w;
    for (const Step& s : cases[c])
      EXPECT_EQ(Session::accept_authenticated(w, s.counter).has_value(), s.accepted)
          << "case " << c << " counter " << s.counter;
  }
}

TEST(Rekey, OldKeyOpensDuringGraceOnly) {
  ManualClock clock;
  auto [i, r] = v6_pair(clock);
  const std::vector<std::uint8_t> isk(64, 0x77);
  ASSERT_TRUE(opens(r, 1, i.seal_owned(1, payload())));
  const auto old_2 = i.seal_owned(2, payload());
  const auto old_3 = i.seal_owned(3, payload());

  auto r2 = r.rekey(isk);
  auto i2 = i.rekey(isk);
  ASSERT_TRUE(r2 && i2);
  EXPECT_EQ(r2->version(), 6);
  EXPECT_TRUE(opens(*r2, 4, i2->seal_owned(4, payload())));  // new key at once
  EXPECT_FALSE(opens(*r2, 1, i.seal_owned(1, payload())));   // accepted before: still a replay

  clock.advance(4900ms);
  EXPECT_TRUE(opens(*r2, 2, old_2));
  clock.advance(200ms);
  auto late = old_3;
  auto res = r2->open_in_place(3, late);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), CryptoError::DecryptionFailed);
  EXPECT_TRUE(opens(*r2, 5, i2->seal_owned(5, payload())));
}

TEST(Rekey, OnlyOnceAndOnlyOnVersionSix) {
  ManualClock clock;
  auto [i, r] = v6_pair(clock);
  auto once = i.rekey({});
  ASSERT_TRUE(once);
  EXPECT_FALSE(once->rekey({}));
  const auto a = Identity::from_secret_bytes(filled(0x11));
  const auto b = Identity::from_secret_bytes(filled(0x22));
  EXPECT_FALSE(a.session(b.public_key, Direction::Initiator, 1, filled(1), filled(2))->rekey({}));
}

TEST(Rekey, DifferentExtraGivesKeysThatDoNotMatch) {
  ManualClock clock;
  auto [i, r] = v6_pair(clock);
  auto i2 = i.rekey(std::vector<std::uint8_t>(64, 1));
  auto r2 = r.rekey(std::vector<std::uint8_t>(64, 2));
  EXPECT_FALSE(opens(*r2, 1, i2->seal_owned(1, payload())));
}

TEST(Rekey, DerivationUsesTheHandshakeHashAsSalt) {
  const NoiseKeys k = test_keys();
  const auto a = v6_session_keys(k.k1.span(), k.k2.span(), {}, k.handshake_hash);
  const auto b = v6_session_keys(k.k1.span(), k.k2.span(), {}, filled(9));
  EXPECT_FALSE(a.ct_equals(b));
}

TEST(PunchTag, VerifiesOnlyForTheSameKindAndSequence) {
  ManualClock clock;
  auto [i, r] = v6_pair(clock);
  const auto tag = i.punch_tag(Session::kPunchProbe, 7);
  EXPECT_TRUE(r.check_punch_tag(0, 7, tag));
  EXPECT_FALSE(r.check_punch_tag(1, 7, tag));
  EXPECT_FALSE(r.check_punch_tag(0, 8, tag));
  EXPECT_FALSE(i.check_punch_tag(0, 7, tag));  // own tag
  EXPECT_FALSE(r.check_punch_tag(0, 7, std::span(tag).first(15)));
  // Punch nonces never collide with datagram nonces under the same key.
  const auto ack = r.punch_tag(Session::kPunchAck, 7);
  EXPECT_TRUE(i.check_punch_tag(1, 7, ack));
}

TEST(PunchTag, OldTagChecksDuringGrace) {
  ManualClock clock;
  auto [i, r] = v6_pair(clock);
  const auto old_tag = i.punch_tag(0, 3);
  auto r2 = r.rekey({});
  clock.advance(4900ms);
  EXPECT_TRUE(r2->check_punch_tag(0, 3, old_tag));
  clock.advance(200ms);
  EXPECT_FALSE(r2->check_punch_tag(0, 3, old_tag));
}

}  // namespace
}  // namespace quillory_core::crypto
