#pragma once

// The controller commands of the web UI: `controllers`, `set_pane_count`,
// `set_controller_lock`, `set_kbm_lock`, `set_controller_rumble`,
// `set_disabled_controllers` and `test_controller_rumble`. The dispatcher
// checks the arguments against its table before a body runs, so a bad call
// changes nothing.
//
//   quillory::controllers::install_controller_commands(dispatcher, locks, pads);
//   quillory::controllers::set_pane_count(state, 0);   // state.pane_count == 1
//
// Thread-safety: any thread.

#include <cstdint>

#include "app/shared/state/state.h"
#include "app/shell/commands/dispatcher.h"
#include "app/viewer/controllers/pads.h"

namespace quillory::controllers {

// Stores max(count, 1) as the number of session panes shown side by side.
void set_pane_count(state::AppState& state, std::uint64_t count);

// The lock and settings commands keep their tables in `locks`; the pad list
// and the rumble test use `pads` (on a blocking thread, as its first get()
// may wait for SDL's start). Both outlive the dispatcher.
void install_controller_commands(commands::Dispatcher& dispatcher, Locks& locks, PadService& pads);

}  // namespace quillory::controllers
