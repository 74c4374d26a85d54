#include "core/account_proof/account_proof.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "core/connection/key_proof.h"
#include "base/short_names.h"

namespace {

namespace account_proof = quillory_core::account_proof;
namespace connection = quillory_core::connection;
using namespace quillory_base::short_names;
using account_proof::ProofError;

// The identity secret 01 02 … 20; the vector below was made from it with the
// openssl command alone (testdata/make_key_proof_vector.sh), independently of
// this code.
std::array<std::uint8_t, 32> identity_secret() {
  std::array<std::uint8_t, 32> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i + 1);
  return s;
}
constexpr const char* kVectorServerKey = "5869aff450549732cbaaed5e5df9b30a6da31cb0e5742bad5ad4a1a768f1a67b";
constexpr const char* kVectorChallenge = "c-0123456789";
constexpr const char* kVectorMac = "eGf88i2Zp9EQCd4wiGIVb0I40BysmKWs65WGVuOS900";

json::Value challenge_answer(json::Value server_key, json::Value challenge) {
  json::Value v = json::Value::object();
  if (!server_key.is_null()) v["server_key"] = std::move(server_key);
  if (!challenge.is_null()) v["challenge"] = std::move(challenge);
  return v;
}

TEST(AccountProof, TheMacEqualsTheVectorOfTheOpensslCommand) {
  auto p = account_proof::answer(identity_secret(), challenge_answer(kVectorServerKey, kVectorChallenge),
                                 connection::kRelayKeyPurpose);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (account_proof::Proof{kVectorChallenge, kVectorMac}));
  EXPECT_EQ(json::write(*p), std::string(R"({"challenge":"c-0123456789","mac":")") + kVectorMac + "\"}");
}

TEST(AccountProof, WhatTheChallengeAnswerMustHold) {
  const std::string key = kVectorServerKey;
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  json::Value with_more = challenge_answer(key, kVectorChallenge);
  with_more["expires"] = 30;
  struct Case {
    const char* name;
    json::Value answer;
    std::expected<std::string, ProofError> challenge;  // the echoed challenge, or why there is no proof
  } cases[] = {
      {"the vector", challenge_answer(key, kVectorChallenge), kVectorChallenge},
      {"an upper-case key", challenge_answer(upper, kVectorChallenge), kVectorChallenge},
      {"a key with spaces around", challenge_answer("  " + key + "\n", kVectorChallenge), kVectorChallenge},
      {"a challenge with spaces around", challenge_answer(key, "  c-0123456789\t"), kVectorChallenge},
      {"other members", with_more, kVectorChallenge},
      {"63 digits", challenge_answer(key.substr(1), kVectorChallenge), std::unexpected(ProofError::NoServerKey)},
      {"65 digits", challenge_answer(key + "0", kVectorChallenge), std::unexpected(ProofError::NoServerKey)},
      {"a digit that is not hex", challenge_answer("x" + key.substr(1), kVectorChallenge),
       std::unexpected(ProofError::NoServerKey)},
      {"a key that is not text", challenge_answer(5, kVectorChallenge), std::unexpected(ProofError::NoServerKey)},
      {"no key", challenge_answer(nullptr, kVectorChallenge), std::unexpected(ProofError::NoServerKey)},
      {"no key and no challenge", challenge_answer(nullptr, nullptr), std::unexpected(ProofError::NoServerKey)},
      {"a challenge that is a number", challenge_answer(key, 12345), std::unexpected(ProofError::NoChallenge)},
      {"a challenge of white space", challenge_answer(key, " \t "), std::unexpected(ProofError::NoChallenge)},
      {"an empty challenge", challenge_answer(key, ""), std::unexpected(ProofError::NoChallenge)},
      {"no challenge", challenge_answer(key, nullptr), std::unexpected(ProofError::NoChallenge)},
      {"an all-zero key (a low-order point)", challenge_answer(std::string(64, '0'), kVectorChallenge),
       std::unexpected(ProofError::BadServerKey)},
      {"not an object", json::Value::array({key, kVectorChallenge}), std::unexpected(ProofError::NoServerKey)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = account_proof::answer(identity_secret(), c.answer, connection::kRelayKeyPurpose);
    ASSERT_EQ(p.has_value(), c.challenge.has_value());
    if (!p) {
      EXPECT_EQ(p.error(), c.challenge.error());
      continue;
    }
    EXPECT_EQ(p->challenge, *c.challenge);
    EXPECT_EQ(p->mac, kVectorMac);  // the same MAC whatever the spelling of the key
  }
}

TEST(AccountProof, EachPurposeGivesItsOwnMac) {
  std::set<std::string> macs;
  for (auto purpose : connection::kProofPurposes) {
    auto p = account_proof::answer(identity_secret(), challenge_answer(kVectorServerKey, kVectorChallenge), purpose);
    ASSERT_TRUE(p) << purpose;
    EXPECT_EQ(p->mac.size(), 43u);
    EXPECT_EQ(p->mac.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    macs.insert(p->mac);
  }
  EXPECT_EQ(macs.size(), connection::kProofPurposes.size());
}

TEST(AccountProof, FromHex) {
  EXPECT_EQ(account_proof::from_hex(kVectorServerKey).value()[0], 0x58);
  EXPECT_EQ(account_proof::from_hex(std::string(" ") + kVectorServerKey + " ").value()[31], 0x7b);
  EXPECT_FALSE(account_proof::from_hex(""));
  EXPECT_FALSE(account_proof::from_hex(std::string(kVectorServerKey) + "0"));
  EXPECT_FALSE(account_proof::from_hex(std::string(kVectorServerKey).substr(2)));
}

TEST(AccountProof, ErrorTexts) {
  EXPECT_EQ(account_proof::to_string(ProofError::NoServerKey), "no server key in the challenge");
  EXPECT_EQ(account_proof::to_string(ProofError::NoChallenge), "an empty challenge");
  EXPECT_EQ(account_proof::to_string(ProofError::BadServerKey), "a bad server key");
}

}  // namespace
