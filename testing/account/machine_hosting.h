#pragma once

// What a service that hosts as its enrolled machine talks to: the account
// double over HTTPS with the proof and machine-host routes, whose relay-key
// answer names a relay double on loopback. Enrol the machine at
// account->url() with the same token and set routes->set_machine_key().
//
//   auto doubles = quillory_testing::account::MachineHosting::start("qlm_tok");
//   doubles->routes->set_machine_key(machine->public_hex());
//   machine->enroll(doubles->account->url(), "qlm_tok", "ann", true);
//
// Call from a test in its own network namespace. Thread-safety: that of the
// doubles.

#include <expected>
#include <memory>
#include <string>

#include "testing/account/account_double.h"
#include "testing/account/machine_host_routes.h"
#include "testing/account/proof_routes.h"
#include "testing/relay/relay_double.h"

namespace quillory_testing::account {

struct MachineHosting {
  std::unique_ptr<relay::RelayDouble> relay;
  std::unique_ptr<AccountDouble> account;
  std::shared_ptr<MachineHostRoutes> routes;

  static std::expected<MachineHosting, std::string> start(std::string machine_token,
                                                          std::string relay_key = "machine-relay-key") {
    auto r = relay::RelayDouble::start();
    if (!r) return std::unexpected(r.error());
    auto a = AccountDouble::start({.https = true});
    if (!a) return std::unexpected(a.error());
    auto proofs = install_proof_routes(**a);
    auto routes = install_machine_host_routes(
        **a, {.machine_token = std::move(machine_token),
              .proofs = proofs,
              .relay_address = "127.0.0.1:" + std::to_string((*r)->addr().port()),
              .relay_key = std::move(relay_key)});
    return MachineHosting{std::move(*r), std::move(*a), std::move(routes)};
  }
};

}  // namespace quillory_testing::account
