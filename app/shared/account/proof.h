#pragma once

// Key proofs: a request to the account server shows that it comes from the
// holder of this device's identity key without revealing the key. The server
// hands out a challenge with its X25519 public key; the answer is
// quillory_core::account_proof::answer, the service's as well, for a named
// purpose (one of connection::kProofPurposes). Requests carry it as the
// member "proof" of their body.
//
//   auto p = co_await account::key_proof(a, app.machine, connection::kDeviceReportPurpose);
//   if (p) body["proof"] = json::to_value(*p);   // without one the report goes without
//
//   auto p = co_await proof::make(server, connection::kKvmPurpose, machine::secret(app.machine));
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
#include "base/short_names.h"
#include "core/account_proof/account_proof.h"
#include "core/crypto/secret.h"

namespace quillory::machine {
class Service;
}

namespace quillory::account {

class Account;

// The proof object of a request body: {"challenge", "mac"}.
using Proof = quillory_core::account_proof::Proof;

// A proof for `purpose` to the account server in effect (effective_server of
// the server `a` saved) with this device's identity (machine::secret of
// `service`, on the blocking pool); none when proof::make gives none.
boost::asio::awaitable<std::optional<Proof>> key_proof(Account& a, machine::Service& service,
                                                       std::string purpose);

namespace proof {

// Asks `server` for a challenge (GET /v1/proof/challenge, no credential) and
// answers it. None when the request fails (logged at info level as "account:
// no key proof challenge" with the error) or the answer gives no proof.
boost::asio::awaitable<std::optional<Proof>> make(std::string server, std::string purpose,
                                                  quillory_core::crypto::SecretBytes<32> identity_secret);

// The proof of `challenge_answer` for `purpose` by account_proof::answer;
// none wherever that gives an error. Pure.
std::optional<Proof> answer(std::span<const std::uint8_t, 32> identity_secret, const json::Value& challenge_answer,
                            std::string_view purpose);

// The 32 bytes of `text` trimmed of white space when it is exactly 64 hex
// digits (either case), high digit first; else none. Pure.
using quillory_core::account_proof::from_hex;

}  // namespace proof

}  // namespace quillory::account
