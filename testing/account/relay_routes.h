#pragma once

// The account server's relay-access endpoints on an AccountDouble:
//   GET  /v1/proof/challenge  {"challenge": "<hex>", "server_key": <server key>}  (proof_routes.h)
//   POST /v1/relay/guest      (no credential)     → {"address", "key", "server_key"}
//   POST /v1/relay/key        (Bearer session)    → the same, 401 for a wrong token
// Each relay answer hands out a new key: key_prefix + "1", "2", … The
// challenge carries the relay's server key given here (none while it is
// empty); proof()->advertise(std::nullopt) makes it the proof checker's own.
//
// A signed-in device reports itself before it asks for its key, so the
// routes come with the record of the reporting device (CurrentDevice, the
// PUT /v1/devices/current of device_routes.h; its own unless one is given).
// A body's "proof" is checked as the account server checks it and the verdict
// recorded: a guest's for the guest-relay purpose against the body's
// "public_key", an account's for the relay-key purpose against the key of the
// device's last report.
//
//   auto relay = install_relay_routes(*account, {.address = "127.0.0.1:21116", .session_token = "tok"});
//   relay->set_failure(Reply::error(503, "maintenance"));
//   EXPECT_EQ(relay->issued(), 2u);
//   EXPECT_EQ(relay->proofs_ok(), (std::vector<std::optional<bool>>{true}));
//
// Thread-safety: every member may be called from any thread.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/account/account_double.h"
#include "testing/account/device_routes.h"
#include "testing/account/proof_routes.h"

namespace quillory_testing::account {

struct RelayAccessOptions {
  std::string address = "127.0.0.1:21116";  // the relay address handed out
  std::string server_key{};                 // 64 hex digits, or empty: the member is left out
  std::string key_prefix = "relay-key-";
  std::string session_token{};              // accepted by /v1/relay/key; empty: any bearer
  // The challenge and proof checker to share (with the device routes); none: one of its own.
  std::shared_ptr<ProofRoutes> proofs{};
  // The reporting device's record, already installed; none: one of its own
  // (with this session token and these proofs) is installed with the routes.
  std::shared_ptr<CurrentDevice> device{};
};

class RelayRoutes {
 public:
  explicit RelayRoutes(RelayAccessOptions options);

  // The last key handed out (empty before the first) and how many were.
  std::string last_key() const;
  std::size_t issued() const;
  // The JSON bodies of the relay requests (guest and key), in order.
  std::vector<json::Value> bodies() const;
  // The verdict on each request's proof, in the same order: none when the
  // body had none.
  std::vector<std::optional<bool>> proofs_ok() const;
  // The record of the device that reports itself.
  const std::shared_ptr<CurrentDevice>& device() const { return device_; }

  void set_address(std::string address);
  // The server key of the relay answers and of the challenge.
  void set_server_key(std::string server_key);
  // The challenge and the proof checker behind it.
  const std::shared_ptr<ProofRoutes>& proof() const { return proof_; }
  // Answers every relay request (not the challenge) with this, or normally again.
  void set_failure(std::optional<Reply> reply);

  Reply relay(const Request& request, bool guest);

 private:
  // The verdict on the proof of `body` (mu_ held).
  std::optional<bool> check_proof(const json::Value& body, bool guest) const;

  const std::shared_ptr<ProofRoutes> proof_;
  const std::shared_ptr<CurrentDevice> device_;
  mutable std::mutex mu_;  // guards everything below
  RelayAccessOptions options_;
  std::size_t issued_ = 0;
  std::vector<json::Value> bodies_;
  std::vector<std::optional<bool>> proofs_ok_;
  std::optional<Reply> failure_;
};

std::shared_ptr<RelayRoutes> install_relay_routes(AccountDouble& server, RelayAccessOptions options = {});

}  // namespace quillory_testing::account
