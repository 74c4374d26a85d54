#pragma once

// PBKDF2 with HMAC-SHA-256 (RFC 8018), for keys derived from a typed
// password. OpenSSL computes it; the cost is the caller's iteration count,
// so a count that comes from outside input is bounded before this is called.
//
//   crypto::SecretBytes<32> key = crypto::pbkdf2(password_bytes, salt, 600'000);
//
// Thread-safety: a pure function; slow for large counts (run it on a
// blocking pool, never on a runtime worker or the UI thread).

#include <cstdint>
#include <span>

#include "core/crypto/secret.h"

namespace quillory_core::crypto {

// The first 32-byte block of PBKDF2-HMAC-SHA-256 over `password` and `salt`
// with `iterations` rounds (at least 1; 0 counts as 1). Any salt length,
// the empty one included. Aborts the process only if OpenSSL itself fails.
SecretBytes<32> pbkdf2(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                       std::uint32_t iterations);

}  // namespace quillory_core::crypto
