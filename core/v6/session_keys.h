#pragma once

// The key derivation of the one protocol-6 re-key after the password step.
//
//   auto okm = v6::session_keys(k1, k2, isk, handshake_hash);
//   // okm[0..32): initiator to responder, okm[32..64): responder to initiator
//
// Pure function, any thread.

#include <cstdint>
#include <span>

#include "core/crypto/session.h"

namespace quillory_core::v6 {

// HKDF-SHA-256: salt `salt` (the handshake hash), input k1 ‖ k2 ‖ extra, info
// the fixed re-key label, 64 bytes out. Cannot fail.
inline crypto::SecretBytes<64> session_keys(std::span<const std::uint8_t, 32> k1,
                                            std::span<const std::uint8_t, 32> k2,
                                            std::span<const std::uint8_t> extra,
                                            std::span<const std::uint8_t, 32> salt) {
  return crypto::v6_session_keys(k1, k2, extra, salt);
}

}  // namespace quillory_core::v6
