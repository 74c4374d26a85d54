#pragma once

// The privacy back-end of GNOME under Wayland: Mutter's display
// configuration service (org.gnome.Mutter.DisplayConfig on the session bus)
// sets every CRTC's gamma to zeros, and the desktop service's privacy lock
// (quillory-service grabbing every local keyboard and mouse) blocks the
// local input. A run on the thread "privacy-mutter", with an async runtime
// of its own, repeats the blackening every 250 ms (a CRTC no longer black
// goes black again, a new one is saved and blackened) and puts the saved
// ramps back when the stop flag is set.
//
//   auto started = mutter::start({.stop = stop, .notices = notices, .spawn = spawn});
//   if (mutter::available()) …       // service socket there, a CRTC's gamma readable
//   mutter::restore_saved(saved);     // synchronous, also from the guard process
//
// When the service's lock ends (its own exit keys: Notices::local_exit;
// lost for any other reason: Notices::backend_lost "the service closed the
// input grab"), the run tells privacy control once and goes on blackening
// until control sets the stop flag.
//
// Every D-Bus call is given kCallLimit: a Mutter that stops answering must
// not hold a run, its restore or going online for ever.
//
// Log target quillory_app::host::privacy::backend::mutter.
// Thread-safety: runs are serialised; available() and restore_saved() run
// on the calling thread with a runtime and a bus connection of their own
// (any thread but a runtime worker).

#include <chrono>
#include <expected>
#include <string>

#include "app/host/hosting/privacy/backend/backend.h"
#include "app/host/hosting/privacy/backend/guard.h"

namespace quillory::host::privacy::backend::mutter {

// The longest wait for one reply of Mutter.
inline constexpr std::chrono::seconds kCallLimit{5};

// Starts a run and waits up to 10 s for its report. Errors: "the service
// cannot grab the input (<the client's error>)", "no CRTC with a gamma",
// "GetResources: no serial", the text of a D-Bus or system error, kNotStarted.
std::expected<void, std::string> start(Run run);
// False without the service's socket (the bus is not touched then); else
// true when a CRTC's gamma can be read.
bool available();
// Puts the record's ramps back on the CRTCs Mutter still lists; a failed
// write is warned "privacy mode: the gamma did not come back".
void restore_saved(const guard::Saved& saved);

}  // namespace quillory::host::privacy::backend::mutter
