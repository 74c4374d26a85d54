#pragma once

// Stand-ins for the two other ways the entry can go, until the privacy screen
// and the controller self-test are linked here.
//
//   if (quillory::startup::privacy_guard_child()) return 0;
//
// Thread: the main thread.

namespace quillory::startup {

inline constexpr const char kPrivacyGuardEnv[] = "QUILLORY_PRIVACY_GUARD";
inline constexpr const char kRumbleTestEnv[] = "QUILLORY_RUMBLE_TEST";

// False when QUILLORY_PRIVACY_GUARD is absent. Otherwise this process is the
// privacy-guard child: it reads its standard input to the end (the saved screen
// state; nothing to restore yet) and returns true.
bool privacy_guard_child();

// The controller rumble self-test; says on stderr that it is not built in.
void rumble_selftest();

}  // namespace quillory::startup
