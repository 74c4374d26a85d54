#pragma once

// The answer to the account server's key-proof challenge, the one way the
// app and the service (and so the board's kvm-proof) build it, so that both
// give the same MAC for the same inputs. The server's challenge answer (GET
// /v1/proof/challenge) holds its X25519 public key and a fresh challenge; the
// proof is connection::key_proof over the purpose and the challenge, keyed by
// the shared secret of the identity and the server key. Requests carry it as
// the member "proof" of their body.
//
//   auto proof = account_proof::answer(identity.span(), challenge_answer, connection::kRelayKeyPurpose);
//   if (proof) body["proof"] = json::to_value(*proof);   // {"challenge":"…","mac":"…"}
//   else fail(account_proof::to_string(proof.error()));       // "no server key in the challenge"
//
// Thread-safety: pure functions.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/short_names.h"

namespace quillory_core::account_proof {

// The proof object of a request body.
struct Proof {
  std::string challenge;  // the challenge as it entered the MAC (trimmed)
  std::string mac;        // the 32-byte MAC in unpadded base64url: 43 characters
  bool operator==(const Proof&) const = default;
};

constexpr auto json_shape(json::Tag<Proof>) {
  return json::record("Proof", json::req("challenge", &Proof::challenge), json::req("mac", &Proof::mac));
}

// Why a challenge answer gives no proof, in the order they are checked.
enum class ProofError : std::uint8_t {
  NoServerKey,   // "server_key" missing, not a string, or not 64 hex digits
  NoChallenge,   // "challenge" missing, not a string, or nothing but white space
  BadServerKey,  // a low-order server key: the shared secret is not contributory
};

// "no server key in the challenge", "an empty challenge", "a bad server key".
std::string_view to_string(ProofError e);

// The 32 bytes of `text` trimmed of white space when it is exactly 64 hex
// digits (either case), high digit first; else none.
std::optional<std::array<std::uint8_t, 32>> from_hex(std::string_view text);

// The proof of `challenge_answer` for `purpose`: its "server_key" must be a
// string that from_hex reads, its "challenge" a string that is not empty once
// trimmed (a challenge is what makes a proof good for one request only); the
// MAC is over the trimmed challenge, whatever the spelling of the key. Other
// members are ignored; an answer that is not an object has neither.
std::expected<Proof, ProofError> answer(std::span<const std::uint8_t, 32> identity_secret,
                                        const json::Value& challenge_answer, std::string_view purpose);

}  // namespace quillory_core::account_proof
