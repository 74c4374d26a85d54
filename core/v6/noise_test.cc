#include "core/v6/noise.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/text/text.h"
#include "core/crypto/hkdf.h"
#include "core/crypto/identity.h"
#include "core/crypto/labels.h"
#include "core/crypto/primitives.h"
#include "core/v6/session_keys.h"

namespace quillory_core::v6::noise {
namespace {

using crypto::Identity;

Key32 filled(std::uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}

std::vector<std::uint8_t> hex(std::string_view s) { return quillory_base::text::hex_decode(s).value(); }

// Low-order points in canonical and non-canonical encodings.
std::vector<std::vector<std::uint8_t>> low_order_points() {
  return {
      hex("0000000000000000000000000000000000000000000000000000000000000000"),
      hex("0100000000000000000000000000000000000000000000000000000000000000"),
      hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
      hex("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"),
      hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),  // p
      hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),  // p + 1
      hex("0000000000000000000000000000000000000000000000000000000000000080"),  // 0, top bit set
      hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b880"),  // order 8, top bit set
  };
}

struct Fixture {
  Identity viewer = Identity::from_secret_bytes(filled(0x31));
  Identity host = Identity::from_secret_bytes(filled(0x42));
  HandshakeContext ctx{0x0102030405060708, 111222333, 444555666};
  HelloBlob blob{};
  Fixture() {
    std::copy(viewer.public_key.begin(), viewer.public_key.end(), blob.begin());
    std::fill(blob.begin() + 32, blob.end(), 0x5a);
  }
  std::optional<Key32> pin(bool ik) const { return ik ? std::optional(host.public_key) : std::nullopt; }
};

class Handshake : public ::testing::TestWithParam<bool> {};  // true = IK

TEST_P(Handshake, BothSidesAgreeOnKeysAndPeers) {
  const bool ik = GetParam();
  Fixture f;
  auto client = Client::start_inner(f.viewer.secret.span(), f.pin(ik), f.ctx, f.blob);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->pattern(), ik ? kPatternIK : kPatternIX);
  EXPECT_EQ(client->first_message().size(), ik ? kIKFirstBytes : kIXFirstBytes);
  auto answer =
      respond_inner(f.host.secret.span(), f.ctx, f.blob, client->pattern(), client->first_message());
  ASSERT_TRUE(answer) << to_string(answer.error());
  EXPECT_EQ(answer->reply.size(), ik ? kIKReplyBytes : kIXReplyBytes);
  auto keys = std::move(*client).finish(answer->reply);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->remote_static, f.host.public_key);
  EXPECT_EQ(answer->keys.remote_static, f.viewer.public_key);
  EXPECT_EQ(keys->handshake_hash, answer->keys.handshake_hash);
  EXPECT_TRUE(keys->k1.ct_equals(answer->keys.k1));
  EXPECT_TRUE(keys->k2.ct_equals(answer->keys.k2));
  EXPECT_FALSE(keys->k1.ct_equals(keys->k2));

  auto vs = crypto::Session::from_noise(*keys, crypto::Direction::Initiator);
  auto hs = crypto::Session::from_noise(answer->keys, crypto::Direction::Responder);
  auto wire = vs.seal_owned(0, {1, 2, 3});
  ASSERT_TRUE(hs.open_in_place(0, wire));
  EXPECT_EQ(wire, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_P(Handshake, FreshEphemeralEveryTime) {
  Fixture f;
  auto a = Client::start_inner(f.viewer.secret.span(), f.pin(GetParam()), f.ctx, f.blob);
  auto b = Client::start_inner(f.viewer.secret.span(), f.pin(GetParam()), f.ctx, f.blob);
  EXPECT_FALSE(
      std::equal(a->first_message().begin(), a->first_message().begin() + 32, b->first_message().begin()));
}

// Every byte of the context and of the blob is bound through the prologue.
TEST_P(Handshake, PrologueBindsEveryByte) {
  const bool ik = GetParam();
  Fixture f;
  for (std::size_t i = 0; i < 16 + kHelloBlobBytes; ++i) {
    HandshakeContext ctx = f.ctx;
    HelloBlob blob = f.blob;
    if (i < 8) {
      ctx.session_id ^= std::uint64_t{1} << (8 * i);
    } else if (i < 12) {
      ctx.x ^= 1u << (8 * (i - 8));
    } else if (i < 16) {
      ctx.y ^= 1u << (8 * (i - 12));
    } else {
      blob[i - 16] ^= 0x80;
    }
    auto client = Client::start_inner(f.viewer.secret.span(), f.pin(ik), f.ctx, f.blob);
    auto answer = respond_inner(f.host.secret.span(), ctx, blob, client->pattern(), client->first_message());
    const bool key_byte = i >= 16 && i < 48;
    if (ik) {
      ASSERT_FALSE(answer) << "byte " << i;
      EXPECT_EQ(answer.error(), NoiseError::InvalidMessage) << "byte " << i;
    } else if (key_byte) {
      ASSERT_FALSE(answer) << "byte " << i;
      EXPECT_EQ(answer.error(), NoiseError::StaticKeyMismatch) << "byte " << i;
    } else {
      ASSERT_TRUE(answer) << "byte " << i;
      auto keys = std::move(*client).finish(answer->reply);
      ASSERT_FALSE(keys) << "byte " << i;
      EXPECT_EQ(keys.error(), NoiseError::InvalidMessage) << "byte " << i;
    }
  }
}

TEST_P(Handshake, LowOrderEphemeralRefusedBeforeNoise) {
  Fixture f;
  const std::uint8_t pattern = GetParam() ? kPatternIK : kPatternIX;
  for (const auto& p : low_order_points()) {
    std::vector<std::uint8_t> first = p;
    first.resize(GetParam() ? kIKFirstBytes : kIXFirstBytes, 0);
    // The low-order check comes first: even an unknown pattern reports it.
    for (std::uint8_t code : {pattern, std::uint8_t{0}, std::uint8_t{3}}) {
      auto r = respond_inner(f.host.secret.span(), f.ctx, f.blob, code, first);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), NoiseError::LowOrderKey);
    }
    auto client = Client::start_inner(f.viewer.secret.span(), f.pin(GetParam()), f.ctx, f.blob);
    std::vector<std::uint8_t> reply = p;
    reply.resize(GetParam() ? kIKReplyBytes : kIXReplyBytes, 0);
    auto k = std::move(*client).finish(reply);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error(), NoiseError::LowOrderKey);
  }
}

INSTANTIATE_TEST_SUITE_P(Patterns, Handshake, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "IK" : "IX"; });

TEST(Respond, ShortFirstMessageIsLowOrderNotInvalid) {
  Fixture f;
  auto r = respond_inner(f.host.secret.span(), f.ctx, f.blob, kPatternIX, std::vector<std::uint8_t>(31, 9));
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "a Noise peer key is a low-order point");
  auto client = Client::start_inner(f.viewer.secret.span(), std::nullopt, f.ctx, f.blob);
  EXPECT_EQ(std::move(*client).finish(std::vector<std::uint8_t>(31, 9)).error(), NoiseError::LowOrderKey);
}

TEST(Respond, UnknownPatternCode) {
  Fixture f;
  auto client = Client::start_inner(f.viewer.secret.span(), std::nullopt, f.ctx, f.blob);
  for (std::uint8_t code : {0, 3, 255}) {
    auto r = respond_inner(f.host.secret.span(), f.ctx, f.blob, code, client->first_message());
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), "unknown Noise pattern");
  }
}

TEST(Respond, IxStaticKeyMustBeTheBlobsClearKey) {
  Fixture f;
  const Identity other = Identity::from_secret_bytes(filled(0x99));
  auto client = Client::start_inner(other.secret.span(), std::nullopt, f.ctx, f.blob);
  auto r = respond_inner(f.host.secret.span(), f.ctx, f.blob, kPatternIX, client->first_message());
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "the Noise static key is not the clear key of the blob");
}

TEST(Respond, IkTowardAChangedHostKeyFails) {
  Fixture f;
  auto client = Client::start_inner(f.viewer.secret.span(), filled(0x77), f.ctx, f.blob);
  auto r = respond_inner(f.host.secret.span(), f.ctx, f.blob, kPatternIK, client->first_message());
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "the Noise message is not valid");
}

TEST(Respond, PatternMismatchFails) {
  Fixture f;
  auto client = Client::start_inner(f.viewer.secret.span(), std::nullopt, f.ctx, f.blob);
  auto r = respond_inner(f.host.secret.span(), f.ctx, f.blob, kPatternIK, client->first_message());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NoiseError::InvalidMessage);
}

TEST(Finish, TamperedReplyFails) {
  Fixture f;
  for (bool ik : {true, false}) {
    auto client = Client::start_inner(f.viewer.secret.span(), f.pin(ik), f.ctx, f.blob);
    auto answer =
        respond_inner(f.host.secret.span(), f.ctx, f.blob, client->pattern(), client->first_message());
    ASSERT_TRUE(answer);
    answer->reply.back() ^= 1;
    EXPECT_EQ(std::move(*client).finish(answer->reply).error(), NoiseError::InvalidMessage);
  }
}

TEST(LowOrder, CanonicalAndNonCanonicalLowOrderPointsAndWrongLengths) {
  for (const auto& p : low_order_points()) EXPECT_TRUE(low_order(p));
  EXPECT_TRUE(low_order(std::vector<std::uint8_t>(31, 1)));
  EXPECT_TRUE(low_order(std::vector<std::uint8_t>(33, 1)));
  EXPECT_FALSE(low_order(Identity::from_secret_bytes(filled(5)).public_key));
  // A non-canonical encoding of an ordinary point is not low order.
  EXPECT_FALSE(low_order(hex("daffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff")));
}

TEST(Prologue, Layout) {
  HandshakeContext ctx{0x0102030405060708, 0x0a0b0c0d, 0x11121314};
  HelloBlob blob;
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(0x80 + i);
  const auto p = prologue(kPatternIX, ctx, blob);
  EXPECT_EQ(std::string(p.begin(), p.begin() + 11), "quillory-v6");
  EXPECT_EQ(p[11], 6);
  EXPECT_EQ(p[12], 2);
  EXPECT_EQ(std::vector(p.begin() + 13, p.begin() + 29), hex("0a0b0c0d111213140102030405060708"));
  EXPECT_TRUE(std::equal(blob.begin(), blob.end(), p.begin() + 29));
}

TEST(SessionKeys, EmptyExtraUsesExactlyTheTwoSplitKeys) {
  const Key32 k1 = filled(1), k2 = filled(2), salt = filled(3);
  const auto a = session_keys(k1, k2, {}, salt);
  std::array<std::uint8_t, 64> ikm;
  std::copy(k1.begin(), k1.end(), ikm.begin());
  std::copy(k2.begin(), k2.end(), ikm.begin() + 32);
  crypto::SecretBytes<64> b;
  ASSERT_TRUE(crypto::hkdf_sha256(salt, {ikm}, crypto::labels::bytes(crypto::labels::kV6Rekey), b.span()));
  EXPECT_TRUE(a.ct_equals(b));
  EXPECT_FALSE(a.ct_equals(session_keys(k1, k2, std::vector<std::uint8_t>{0}, salt)));
}

}  // namespace
}  // namespace quillory_core::v6::noise
