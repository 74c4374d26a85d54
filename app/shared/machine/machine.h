#pragma once

// The device key of this app: the machine identity leased from
// quillory-service when the service runs and lets this user have it, else the
// app's own identity.key (made on first use). Both come from the app's
// machine::Service (service.h; the app's state keeps it as `machine`).
//
//   if (state.machine.other_user()) return fail(i18n::t("err.otherUser"));
//   auto identity = crypto::Identity::from_secret_bytes(machine::secret(state.machine).span());
//   std::string hex = machine::public_hex(state.machine);   // 64 lower-case hex digits
//   state.machine.release();                                 // going offline
//
// Once a lease was held, its secret stays in use while the service is gone or
// refuses; identity.key is used only when no lease was ever had.
//
// Thread-safety: any thread; secret, public_hex and Service::other_user may
// block on a lease request to the service, so asynchronous code runs them
// through rt::spawn_blocking.

#include <string>

#include "app/shared/machine/service.h"
#include "core/crypto/secret.h"

namespace quillory::machine {

// The device secret: the leased one when a lease can be had (or was held
// before), else the one of the service's identity.key (loaded, repaired or
// created).
quillory_core::crypto::SecretBytes<32> secret(Service& service);

// The X25519 public key of secret() as 64 lower-case hex digits.
std::string public_hex(Service& service);

}  // namespace quillory::machine
