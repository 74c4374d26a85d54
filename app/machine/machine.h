#pragma once

// The device key of this app: the machine identity leased from
// quillory-service when the service runs and lets this user have it, else the
// app's own identity.key (made on first use).
//
//   auto secret = machine::secret();                // blocking: run on the blocking pool
//   std::string hex = machine::public_hex();        // 64 lower-case hex digits
//
// Thread-safety: any thread; the calls may block on a lease request to the
// service, so asynchronous code runs them through rt::spawn_blocking.

#include <string>

#include "core/crypto/secret.h"

namespace quillory::machine {

// The device secret: the leased one when a lease can be had (or was held
// before), else the one of identity.key (loaded, repaired or created).
quillory_core::crypto::SecretBytes<32> secret();

// The X25519 public key of secret() as 64 lower-case hex digits.
std::string public_hex();

}  // namespace quillory::machine
