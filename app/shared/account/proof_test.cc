#include "app/shared/account/proof.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/shared/account/account.h"
#include "app/shared/machine/machine.h"
#include "app/shared/machine/service.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "base/text/text.h"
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
using namespace quillory_base::short_names;
namespace proof = quillory::account::proof;
using quillory_testing::ScopedEnv;
using quillory_testing::TempDir;
using quillory_testing::account::AccountDouble;
using quillory_testing::account::Reply;

// The identity secret 01 02 … 20. The MAC itself is account_proof's, which
// its own tests pin to the vector of the openssl command; here the server's
// independent check of the app's proofs.
std::array<std::uint8_t, 32> identity_secret() {
  std::array<std::uint8_t, 32> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i + 1);
  return s;
}
std::string identity_hex() { return quillory_base::text::hex_encode(identity_secret()); }

class KeyProofServer : public testing::Test {
 protected:
  void SetUp() override {
    auto d = AccountDouble::start({.https = true});
    ASSERT_TRUE(d) << d.error();
    server = std::move(*d);
    checker = quillory_testing::account::install_proof_routes(*server);
  }

  quillory_testing::SecretWatch watch{{identity_hex()}};
  account::Account account;
  TempDir dir;
  ScopedEnv config_home{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
  ScopedEnv env_server{"QUILLORY_ACCOUNT_SERVER", std::nullopt};
  // This device's identity, without this machine's service (if any).
  quillory::machine::Service machine{
      [this] { return dir.path() / "config" / "dev.quillory.app" / "identity.key"; }, nullptr};
  rt::Runtime runtime{{.worker_threads = 2}};
  std::unique_ptr<AccountDouble> server;
  std::shared_ptr<quillory_testing::account::ProofRoutes> checker;
};

TEST_F(KeyProofServer, TheServerAcceptsTheProofOfThisDevice) {
  std::ofstream(dir.path() / "account.json") << R"({"server": ")" << server->url() << R"("})";
  account::load(account, dir.path() / "account.json");
  for (auto purpose : connection::kProofPurposes) {
    SCOPED_TRACE(purpose);
    auto p = runtime.block_on(account::key_proof(account, machine, std::string(purpose)));
    ASSERT_TRUE(p);
    EXPECT_TRUE(checker->check(json::to_value(*p), purpose, quillory::machine::public_hex(machine)));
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
