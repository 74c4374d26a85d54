#pragma once

// The privacy-guard child mode, and the variable that selects the controller
// rumble self-test (quillory::controllers::rumble_selftest).
//
//   if (quillory::startup::privacy_guard_child()) return 0;
//
// Thread: the main thread, before any other start-up work.

namespace quillory::startup {

inline constexpr const char kRumbleTestEnv[] = "QUILLORY_RUMBLE_TEST";

// False when QUILLORY_PRIVACY_GUARD is absent. Otherwise this process is the
// privacy guard (host::privacy::backend::guard::guard_child): it reads the
// saved gamma records of its parent's privacy run from its standard input
// and puts the last one back when that input ends without "ok"; true once
// it is done.
bool privacy_guard_child();

}  // namespace quillory::startup
