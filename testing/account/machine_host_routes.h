#pragma once

// The account server's answers to an enrolled machine's own calls, on an
// AccountDouble (the service's unattended host and its tunnels):
//   POST /v1/machine/relay-key    (Bearer machine token, {"proof"}) → {"address", "key", "server_key"?}
//   GET  /v1/machine/trust/{}     (Bearer machine token, ?org=2)    → the answer set for that key,
//                                                                     else {"trusted": false}
// A bearer other than the machine token gets 401 (the account does not know
// the machine): revoke() makes every later call of the machine end that way.
// With a ProofRoutes, the relay-key proof is checked for the relay-key
// purpose against the machine's public key (set_machine_key); each verdict
// is recorded, and a proof that does not hold gets 403. Without one the
// proof is not looked at (a test that serves its own challenge).
//
//   auto proofs = install_proof_routes(*account);
//   auto host = install_machine_host_routes(*account, {.machine_token = "qlm_tok", .proofs = proofs,
//                                                      .relay_address = "127.0.0.1:21116"});
//   host->set_machine_key(machine->public_hex());
//   host->set_trust(viewer_hex, Reply::json({{"trusted", true}, {"kind", "member"}}));
//   EXPECT_EQ(host->relay_proofs(), (std::vector<bool>{true}));
//
// Thread-safety: every member may be called from any thread.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/account/account_double.h"
#include "testing/account/proof_routes.h"

namespace quillory_testing::account {

struct MachineHostOptions {
  std::string machine_token;  // the bearer accepted; empty: any bearer
  std::shared_ptr<ProofRoutes> proofs{};  // none: proofs are not checked
  std::string relay_address = "127.0.0.1:21116";
  std::string relay_key = "machine-relay-key";
  std::string relay_server_key{};  // 64 hex digits; empty: the member is left out
};

class MachineHostRoutes {
 public:
  explicit MachineHostRoutes(MachineHostOptions options) : options_(std::move(options)) {}

  // The machine's public key (64 hex digits) that relay-key proofs must be made with.
  void set_machine_key(std::string hex_key);
  // The trust answer for the key written as 64 lower-case hex digits, and
  // for every other key ({"trusted": false} unless set).
  void set_trust(const std::string& hex_key, Reply reply);
  void set_default_trust(Reply reply);
  // Every relay-key request answered with this (after the checks), or normally again.
  void set_relay_answer(std::optional<Reply> reply);
  // From now on every call of the machine gets 401.
  void revoke();

  // The proofs' verdicts of the relay-key requests, in order.
  std::vector<bool> relay_proofs() const;
  // Trust requests so far, and how many of them lacked "org=2".
  std::size_t trust_asked() const;
  std::size_t trust_without_org() const;

  Reply relay_key(const Request& request);
  Reply trust(const Request& request);

 private:
  bool known(const Request& request) const;  // mu_ held

  mutable std::mutex mu_;  // guards everything below
  MachineHostOptions options_;
  std::string machine_key_;
  bool revoked_ = false;
  std::optional<Reply> relay_answer_;
  std::vector<bool> relay_proofs_;
  std::map<std::string, Reply> trust_;
  Reply default_trust_ = Reply::json({{"trusted", false}});
  std::size_t trust_asked_ = 0;
  std::size_t trust_without_org_ = 0;
};

std::shared_ptr<MachineHostRoutes> install_machine_host_routes(AccountDouble& server, MachineHostOptions options);

}  // namespace quillory_testing::account
