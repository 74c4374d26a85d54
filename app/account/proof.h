#pragma once

// Key proofs: a request to the account server shows that it comes from the
// holder of this device's identity key without revealing the key. The server
// hands out a challenge with its X25519 public key; the proof is the MAC of
// connection::key_proof over the challenge for a named purpose (one of
// connection::kProofPurposes), keyed by the shared secret of the identity and
// the server key. Requests carry it as the member "proof" of their body.
//
//   auto p = co_await account::key_proof(connection::kDeviceReportPurpose);
//   if (p) body["proof"] = json::to_value(*p);   // without one the report goes without
//
//   auto p = co_await proof::make(server, connection::kKvmPurpose, machine::secret());
//
// A proof is made fresh for each request (one challenge request each);
// nothing is cached. Thread-safety: any task; the account lock is held only
// to copy the server address.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"
#include "core/crypto/secret.h"

namespace quillory::account {

namespace json = quillory_base::json;

// The proof object of a request body.
struct Proof {
  std::string challenge;  // the challenge as it entered the MAC (trimmed)
  std::string mac;        // the 32-byte MAC in unpadded base64url: 43 characters
  bool operator==(const Proof&) const = default;
};

constexpr auto json_shape(json::Tag<Proof>) {
  return json::record("Proof", json::req("challenge", &Proof::challenge), json::req("mac", &Proof::mac));
}

// A proof for `purpose` to the account server in effect (effective_server of
// the saved server) with this device's identity (machine::secret, on the
// blocking pool); none when proof::make gives none.
boost::asio::awaitable<std::optional<Proof>> key_proof(std::string purpose);

namespace proof {

// Asks `server` for a challenge (GET /v1/proof/challenge, no credential) and
// answers it. None when the request fails (logged at info level as "account:
// no key proof challenge" with the error) or the answer gives no proof.
boost::asio::awaitable<std::optional<Proof>> make(std::string server, std::string purpose,
                                                  quillory_core::crypto::SecretBytes<32> identity_secret);

// The proof of `challenge_answer` for `purpose`: its `server_key` must be a
// string of exactly 64 hex digits (either case) once trimmed, its `challenge`
// a string that is not empty once trimmed. None otherwise, and none when the
// shared secret is not contributory (a low-order server key). Pure.
std::optional<Proof> answer(std::span<const std::uint8_t, 32> identity_secret, const json::Value& challenge_answer,
                            std::string_view purpose);

// The 32 bytes of `text` trimmed of white space when it is exactly 64 hex
// digits (either case), high digit first; else none. Pure.
std::optional<std::array<std::uint8_t, 32>> from_hex(std::string_view text);

}  // namespace proof

}  // namespace quillory::account
