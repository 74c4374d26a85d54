#pragma once

// The parts of the relay registration proofs that belong to the wire format:
// the password proof and the challenge text that the key proof is made over.
// (The key proof's MAC itself is built by the connection layer.)
//
//   auth.proof = password_proof(challenge.nonce, password_bytes);
//   std::string text = key_proof::relay_register_challenge(challenge.nonce);
//
// Thread-safety: pure functions.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "proto/messages.h"

namespace quillory_proto {

// SHA-256 over the 16 nonce bytes followed by the password bytes. No label and
// no key are mixed in; an empty password gives the digest of the nonce alone.
std::array<uint8_t, 32> password_proof(const Nonce& nonce, std::span<const uint8_t> password);

}  // namespace quillory_proto

namespace quillory_proto::key_proof {

// The nonce as 32 lower-case hexadecimal digits, high nibble first.
std::string relay_register_challenge(const Nonce& nonce);

}  // namespace quillory_proto::key_proof
