#pragma once

// The account server's key-proof challenge on an AccountDouble, and its check
// of the proofs that later requests carry:
//   GET /v1/proof/challenge  → {"challenge": "<32 hex digits>", "server_key": "<64 hex digits>"}
//
//   auto proofs = install_proof_routes(*account);
//   … the app or the service asks for a challenge and sends a proof …
//   EXPECT_TRUE(proofs->check(body["proof"], connection::kRelayKeyPurpose, device_public_key));
//
// The server's X25519 key pair is made at construction, and check() is worked
// out with OpenSSL's X25519 and HMAC-SHA256 (not the product's code): the
// challenge must be one this double handed out and not checked before, and
// the MAC, in unpadded base64url, must equal HMAC-SHA256 keyed with
// X25519(server secret, device key) over the key-proof label, 0, the purpose,
// 0, the challenge, 0, the device's public key.
//
// Thread-safety: every member may be called from any thread.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "testing/account/account_double.h"

namespace quillory_testing::account {

class ProofRoutes {
 public:
  // A fresh server key pair. Aborts the test program when OpenSSL cannot make
  // one (nothing could be tested then).
  ProofRoutes();
  ~ProofRoutes();
  ProofRoutes(const ProofRoutes&) = delete;
  ProofRoutes& operator=(const ProofRoutes&) = delete;

  // The server's public key, 64 lower-case hex digits.
  std::string server_key() const;
  // What challenge answers carry as `server_key`: the real key (none, the
  // default), this text as it is, or no member at all (the empty text).
  void advertise(std::optional<std::string> server_key);
  // Answers every challenge request with this, or normally again.
  void set_failure(std::optional<Reply> reply);
  // Challenges handed out so far.
  std::size_t issued() const;

  // The server's verdict on `proof` ({"challenge", "mac"}) for `purpose` from
  // the device with `device_key`; a challenge counts once.
  bool check(const json::Value& proof, std::string_view purpose, std::span<const std::uint8_t, 32> device_key);
  // The same with the device key as 64 hex digits; false when it is not.
  bool check(const json::Value& proof, std::string_view purpose, std::string_view device_key_hex);

  Reply challenge(const Request& request);

 private:
  struct Key;
  mutable std::mutex mu_;  // guards everything below
  std::unique_ptr<Key> key_;
  std::array<std::uint8_t, 32> public_key_{};
  std::optional<std::string> advertised_;
  std::optional<Reply> failure_;
  std::set<std::string> open_challenges_;
  std::size_t issued_ = 0;
};

std::shared_ptr<ProofRoutes> install_proof_routes(AccountDouble& server);

}  // namespace quillory_testing::account
