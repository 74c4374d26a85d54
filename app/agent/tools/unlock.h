#pragma once

// The login password that an AI agent's unlock tool would type into this
// computer's lock screen. This build has no place to keep it safely: every
// password is refused, and forgetting always succeeds since nothing is kept.
// The password is never logged nor copied into an error.
//
//   auto stored = agent::unlock::store(Secret(password));   // kNoStoreText
//   (void)agent::unlock::forget();
//
// Thread-safety: any thread. Both may block on a platform that has a store:
// call them on the blocking pool.

#include <expected>
#include <string>
#include <string_view>

#include "app/shared/account/secret.h"

namespace quillory::agent::unlock {

// The refusal of a platform without a password store.
inline constexpr std::string_view kNoStoreText = "This computer cannot unlock its screen for an AI agent.";

// Whether this build can keep a password at all (false).
inline constexpr bool kSupported = false;

// Keeps `password` for the unlock tool. Here: always kNoStoreText.
std::expected<void, std::string> store(account::Secret password);

// Forgets the kept password. Here nothing is kept: always succeeds.
std::expected<void, std::string> forget();

}  // namespace quillory::agent::unlock
