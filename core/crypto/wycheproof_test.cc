// The published Wycheproof suites against our wrappers: every valid case
// must pass and every invalid case must be refused.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text/text.h"
#include "core/crypto/hkdf.h"
#include "core/crypto/primitives.h"

namespace quillory_core::crypto {
namespace {

using nlohmann::json;

json load(const std::string& name) {
  std::ifstream in(std::string(QUILLORY_VECTORS_DIR) + "/wycheproof/" + name);
  EXPECT_TRUE(in.good()) << name;
  return json::parse(in);
}

std::vector<std::uint8_t> hex(const std::string& s) { return quillory_base::text::hex_decode(s).value(); }

bool has_flag(const json& t, const std::string& flag) {
  for (const auto& f : t["flags"])
    if (f == flag) return true;
  return false;
}

template <typename Fn>
int for_each_test(const json& suite, Fn fn) {
  int n = 0;
  for (const auto& g : suite["testGroups"])
    for (const auto& t : g["tests"]) {
      fn(g, t);
      ++n;
    }
  return n;
}

TEST(Wycheproof, X25519MatchesOrRefusesNonContributory) {
  const int n = for_each_test(load("x25519_test.json"), [](const json&, const json& t) {
    const auto pub = hex(t["public"]), priv = hex(t["private"]), shared = hex(t["shared"]);
    ASSERT_EQ(pub.size(), 32u);
    ASSERT_EQ(priv.size(), 32u);
    const auto got = x25519(std::span<const std::uint8_t, 32>(priv.data(), 32),
                            std::span<const std::uint8_t, 32>(pub.data(), 32));
    if (has_flag(t, "ZeroSharedSecret")) {
      EXPECT_FALSE(got.has_value()) << "tcId " << t["tcId"];
    } else {
      ASSERT_NE(t["result"], "invalid");
      ASSERT_TRUE(got.has_value()) << "tcId " << t["tcId"];
      EXPECT_TRUE(ct_equal(got->span(), shared)) << "tcId " << t["tcId"];
    }
  });
  EXPECT_GT(n, 500);
}

void run_aead(const std::string& file, auto seal, auto open) {
  int valid = 0, invalid = 0;
  for_each_test(load(file), [&](const json&, const json& t) {
    const auto key = hex(t["key"]), iv = hex(t["iv"]), aad = hex(t["aad"]), msg = hex(t["msg"]);
    auto sealed = hex(t["ct"]);
    const auto tag = hex(t["tag"]);
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    const auto opened = open(key, iv, aad, sealed);
    if (t["result"] == "valid") {
      ++valid;
      ASSERT_TRUE(opened.has_value()) << file << " tcId " << t["tcId"];
      EXPECT_EQ(*opened, msg) << "tcId " << t["tcId"];
      const auto again = seal(key, iv, aad, msg);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, sealed) << "tcId " << t["tcId"];
    } else {
      ++invalid;
      EXPECT_FALSE(opened.has_value()) << file << " tcId " << t["tcId"];
      if (has_flag(t, "InvalidNonceSize")) {
        EXPECT_FALSE(seal(key, iv, aad, msg).has_value());
      }
    }
  });
  EXPECT_GT(valid, 200);
  EXPECT_GT(invalid, 60);
}

TEST(Wycheproof, ChaCha20Poly1305) {
  run_aead(
      "chacha20_poly1305_test.json", [](auto&&... a) { return chacha20poly1305_seal(a...); },
      [](auto&&... a) { return chacha20poly1305_open(a...); });
}

TEST(Wycheproof, XChaCha20Poly1305) {
  run_aead(
      "xchacha20_poly1305_test.json", [](auto&&... a) { return xchacha20poly1305_seal(a...); },
      [](auto&&... a) { return xchacha20poly1305_open(a...); });
}

TEST(Wycheproof, HkdfSha256) {
  int invalid = 0;
  for_each_test(load("hkdf_sha256_test.json"), [&](const json&, const json& t) {
    const auto ikm = hex(t["ikm"]), salt = hex(t["salt"]), info = hex(t["info"]), okm = hex(t["okm"]);
    std::vector<std::uint8_t> out(t["size"].get<std::size_t>());
    const auto r = hkdf_sha256(salt, {ikm}, info, out);
    if (t["result"] == "valid") {
      ASSERT_TRUE(r.has_value()) << "tcId " << t["tcId"];
      EXPECT_EQ(out, okm) << "tcId " << t["tcId"];
    } else {
      ++invalid;
      EXPECT_FALSE(r.has_value()) << "tcId " << t["tcId"];
    }
  });
  EXPECT_EQ(invalid, 3);
}

TEST(Wycheproof, HmacSha256) {
  int invalid = 0;
  for_each_test(load("hmac_sha256_test.json"), [&](const json& g, const json& t) {
    const auto key = hex(t["key"]), msg = hex(t["msg"]), tag = hex(t["tag"]);
    const std::size_t tag_bytes = g["tagSize"].get<std::size_t>() / 8;
    const auto mac = hmac_sha256(key, msg);
    const bool match = ct_equal(std::span(mac).first(tag_bytes), tag);
    if (t["result"] == "valid") {
      EXPECT_TRUE(match) << "tcId " << t["tcId"];
    } else {
      ++invalid;
      EXPECT_FALSE(match) << "tcId " << t["tcId"];
    }
  });
  EXPECT_GT(invalid, 100);
}

// RFC 5869 A.1, which also exercises a multi-block expansion.
TEST(Hkdf, Rfc5869CaseOne) {
  std::vector<std::uint8_t> ikm(22, 0x0b);
  const auto salt = hex("000102030405060708090a0b0c");
  const auto info = hex("f0f1f2f3f4f5f6f7f8f9");
  std::vector<std::uint8_t> okm(42);
  ASSERT_TRUE(hkdf_sha256(salt, {std::span(ikm).first(10), std::span(ikm).subspan(10)}, info, okm));
  EXPECT_EQ(okm, hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
}

}  // namespace
}  // namespace quillory_core::crypto
