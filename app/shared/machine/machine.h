#pragma once

// The device key of this app: the machine identity leased from
// quillory-service when the service runs and lets this user have it, else the
// app's own identity.key (made on first use).
//
//   if (machine::other_user()) return fail(i18n::t("err.otherUser"));
//   auto identity = crypto::Identity::from_secret_bytes(machine::secret().span());
//   std::string hex = machine::public_hex();        // 64 lower-case hex digits
//   machine::release();                             // going offline
//
// Once a lease was held, its secret stays in use while the service is gone or
// refuses; identity.key is used only when no lease was ever had.
//
// Thread-safety: any thread; secret, public_hex and other_user may block on a
// lease request to the service, so asynchronous code runs them through
// rt::spawn_blocking.

#include <string>

#include "core/crypto/secret.h"

namespace quillory::machine {

// The device secret: the leased one when a lease can be had (or was held
// before), else the one of identity.key (loaded, repaired or created).
quillory_core::crypto::SecretBytes<32> secret();

// The X25519 public key of secret() as 64 lower-case hex digits.
std::string public_hex();

// True when the service refused the lease because another user has the
// screen (after one attempt to lease).
bool other_user();

// Gives the lease back to the service.
void release();

// Starts the lease watch thread (once per process).
void start_watch();

}  // namespace quillory::machine
