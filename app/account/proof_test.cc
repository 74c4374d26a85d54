#include "app/account/proof.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>

#include "app/account/account.h"
#include "app/machine/machine.h"
#include "app/machine/service.h"
#include "base/rt/runtime.h"
#include "core/connection/key_proof.h"
#include "core/crypto/primitives.h"
#include "testing/account/account_double.h"
#include "testing/account/proof_routes.h"
#include "testing/env.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace {

namespace account = quillory::account;
namespace connection = quillory_core::connection;
namespace crypto = quillory_core::crypto;
namespace json = quillory_base::json;
namespace proof = quillory::account::proof;
namespace rt = quillory_base::rt;
using quillory_testing::ScopedEnv;
using quillory_testing::TempDir;
using quillory_testing::account::AccountDouble;
using quillory_testing::account::Reply;

// The identity secret 01 02 … 20; the vector below was made from it with the
// openssl command alone (testdata/make_key_proof_vector.sh).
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

TEST(KeyProof, TheMacEqualsTheVectorOfTheOpensslCommand) {
  auto p = proof::answer(identity_secret(), challenge_answer(kVectorServerKey, kVectorChallenge),
                         connection::kRelayKeyPurpose);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (account::Proof{kVectorChallenge, kVectorMac}));
  EXPECT_EQ(json::write(*p), std::string(R"({"challenge":"c-0123456789","mac":")") + kVectorMac + "\"}");
}

TEST(KeyProof, WhatTheChallengeAnswerMustHold) {
  const std::string key = kVectorServerKey;
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    json::Value answer;
    std::optional<std::string> challenge;  // the echoed challenge; none: no proof
  } cases[] = {
      {"the vector", challenge_answer(key, kVectorChallenge), kVectorChallenge},
      {"an upper-case key", challenge_answer(upper, kVectorChallenge), kVectorChallenge},
      {"a key with spaces around", challenge_answer("  " + key + "\n", kVectorChallenge), kVectorChallenge},
      {"a challenge with spaces around", challenge_answer(key, "  c-0123456789\t"), kVectorChallenge},
      {"63 digits", challenge_answer(key.substr(1), kVectorChallenge), std::nullopt},
      {"65 digits", challenge_answer(key + "0", kVectorChallenge), std::nullopt},
      {"a digit that is not hex", challenge_answer("x" + key.substr(1), kVectorChallenge), std::nullopt},
      {"a key that is not text", challenge_answer(5, kVectorChallenge), std::nullopt},
      {"no key", challenge_answer(nullptr, kVectorChallenge), std::nullopt},
      {"a challenge that is a number", challenge_answer(key, 12345), std::nullopt},
      {"a challenge of white space", challenge_answer(key, " \t "), std::nullopt},
      {"no challenge", challenge_answer(key, nullptr), std::nullopt},
      {"an all-zero key (a low-order point)", challenge_answer(std::string(64, '0'), kVectorChallenge),
       std::nullopt},
      {"not an object", json::Value::array({key, kVectorChallenge}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = proof::answer(identity_secret(), c.answer, connection::kRelayKeyPurpose);
    ASSERT_EQ(p.has_value(), c.challenge.has_value());
    if (!p) continue;
    EXPECT_EQ(p->challenge, *c.challenge);
    EXPECT_EQ(p->mac, kVectorMac);  // the same MAC whatever the spelling of the key
  }
}

TEST(KeyProof, EachPurposeGivesItsOwnMac) {
  std::set<std::string> macs;
  for (auto purpose : connection::kProofPurposes) {
    auto p = proof::answer(identity_secret(), challenge_answer(kVectorServerKey, kVectorChallenge), purpose);
    ASSERT_TRUE(p) << purpose;
    EXPECT_EQ(p->mac.size(), 43u);
    EXPECT_EQ(p->mac.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    macs.insert(p->mac);
  }
  EXPECT_EQ(macs.size(), connection::kProofPurposes.size());
}

TEST(KeyProof, FromHex) {
  EXPECT_EQ(proof::from_hex(kVectorServerKey).value()[0], 0x58);
  EXPECT_EQ(proof::from_hex(std::string(" ") + kVectorServerKey + " ").value()[31], 0x7b);
  EXPECT_FALSE(proof::from_hex(""));
  EXPECT_FALSE(proof::from_hex(std::string(kVectorServerKey) + "0"));
  EXPECT_FALSE(proof::from_hex(std::string(kVectorServerKey).substr(2)));
}

class KeyProofServer : public testing::Test {
 protected:
  void SetUp() override {
    quillory::machine::service::set_backend(nullptr);  // this machine's service, if any, stays out
    auto d = AccountDouble::start({.https = true});
    ASSERT_TRUE(d) << d.error();
    server = std::move(*d);
    checker = quillory_testing::account::install_proof_routes(*server);
  }

  TempDir dir;
  ScopedEnv config_home{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
  ScopedEnv env_server{"QUILLORY_ACCOUNT_SERVER", std::nullopt};
  rt::Runtime runtime{{.worker_threads = 2}};
  std::unique_ptr<AccountDouble> server;
  std::shared_ptr<quillory_testing::account::ProofRoutes> checker;
};

TEST_F(KeyProofServer, TheServerAcceptsTheProofOfThisDevice) {
  std::ofstream(dir.path() / "account.json") << R"({"server": ")" << server->url() << R"("})";
  account::load(dir.path() / "account.json");
  for (auto purpose : connection::kProofPurposes) {
    SCOPED_TRACE(purpose);
    auto p = runtime.block_on(account::key_proof(std::string(purpose)));
    ASSERT_TRUE(p);
    EXPECT_TRUE(checker->check(json::to_value(*p), purpose, quillory::machine::public_hex()));
  }
  EXPECT_FALSE(server->requests().at(0).headers.contains("authorization"));
}

TEST_F(KeyProofServer, TheServerRefusesAReplayAnotherPurposeAndAnotherKey) {
  const auto secret = crypto::SecretBytes<32>(identity_secret());
  const auto public_key = crypto::x25519_base(secret.span());
  const auto make = [&](std::string_view purpose) {
    return runtime.block_on(proof::make(server->url(), std::string(purpose), secret)).value();
  };
  auto p = make(connection::kDeviceReportPurpose);
  EXPECT_FALSE(checker->check(json::to_value(p), connection::kGuestRelayPurpose, public_key));
  auto q = make(connection::kDeviceReportPurpose);
  EXPECT_TRUE(checker->check(json::to_value(q), connection::kDeviceReportPurpose, public_key));
  EXPECT_FALSE(checker->check(json::to_value(q), connection::kDeviceReportPurpose, public_key));  // used
  auto r = make(connection::kKvmPurpose);
  std::array<std::uint8_t, 32> other{};
  other[0] = 9;
  EXPECT_FALSE(checker->check(json::to_value(r), connection::kKvmPurpose, crypto::x25519_base(other)));
}

TEST_F(KeyProofServer, NoChallengeGivesNoProof) {
  auto logs = quillory_testing::capture_logs("quillory_app::account");
  const auto secret = crypto::SecretBytes<32>(identity_secret());
  struct Case {
    const char* name;
    std::optional<Reply> reply;   // the challenge's answer
    std::optional<std::string> advertised;
    bool logged;                  // "no key proof challenge"
  } cases[] = {
      {"a refused request", Reply::error(503, "maintenance"), std::nullopt, true},
      {"an HTML page", Reply::html("<p>oops</p>", 200), std::nullopt, false},
      {"no server key", std::nullopt, "", false},
      {"a server key of 63 digits", std::nullopt, std::string(63, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    checker->set_failure(c.reply);
    checker->advertise(c.advertised);
    logs->take();
    auto p = runtime.block_on(proof::make(server->url(), std::string(connection::kRelayKeyPurpose), secret));
    EXPECT_FALSE(p);
    const auto lines = logs->take();
    if (c.logged) {
      EXPECT_EQ(lines, (std::vector<std::string>{"account: no key proof challenge (error: maintenance)"}));
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
  server.reset();
  logs->take();
  EXPECT_FALSE(runtime.block_on(proof::make("https://127.0.0.1:1", std::string(connection::kRelayKeyPurpose), secret)));
  EXPECT_EQ(logs->take(),
            (std::vector<std::string>{"account: no key proof challenge (error: Cannot reach the account server "
                                      "(connection refused).)"}));
}

}  // namespace
