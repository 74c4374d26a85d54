#pragma once

// The privacy-guard child mode, a stand-in until the privacy screen is linked
// here, and the variable that selects the controller rumble self-test
// (quillory::controllers::rumble_selftest).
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

}  // namespace quillory::startup
