// The account double's proof checker against both clients that make key
// proofs: the service's own account client here (the app's is checked in
// app/shared/account/proof_test.cc).
#include "testing/account/proof_routes.h"

#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "core/connection/key_proof.h"
#include "core/crypto/primitives.h"
#include "desktop_helper/unix/host/api.h"

namespace {

namespace api = quillory_desktop_helper::unix::host::api;
namespace connection = quillory_core::connection;
using namespace quillory_base::short_names;
using quillory_testing::account::AccountDouble;

TEST(ProofChecker, AcceptsTheServicesProofForEachPurposeOnce) {
  auto server = AccountDouble::start({.https = true});
  ASSERT_TRUE(server) << server.error();
  auto checker = quillory_testing::account::install_proof_routes(**server);
  rt::Runtime runtime{{.worker_threads = 1}};
  std::array<std::uint8_t, 32> raw{};
  raw.fill(7);
  const quillory_desktop_helper::unix::Secret machine{std::span<const std::uint8_t, 32>(raw)};
  const auto machine_public = quillory_core::crypto::x25519_base(machine.span());
  for (auto purpose : connection::kProofPurposes) {
    SCOPED_TRACE(purpose);
    auto proof = runtime.block_on(api::proof((*server)->url(), purpose, machine));
    ASSERT_TRUE(proof);
    EXPECT_FALSE(checker->check(*proof, purpose == connection::kKvmPurpose ? connection::kRelayKeyPurpose
                                                                           : connection::kKvmPurpose,
                                machine_public));
  }
  // Each challenge counts once, also after a refusal: fresh proofs pass.
  for (auto purpose : connection::kProofPurposes) {
    auto proof = runtime.block_on(api::proof((*server)->url(), purpose, machine));
    ASSERT_TRUE(proof);
    EXPECT_TRUE(checker->check(*proof, purpose, machine_public)) << purpose;
    EXPECT_FALSE(checker->check(*proof, purpose, machine_public)) << purpose;
  }
  EXPECT_EQ(checker->issued(), 2 * connection::kProofPurposes.size());
}

}  // namespace
