#pragma once

// The two log lines of the viewer's input path: a warning for every event
// that names a play that does not exist, and one info line for the first
// event forwarded to each play, so a log shows when input started to flow
// without a line per key press.
//
//   util::log_first_input(state.first_inputs, play_id, event, /*found=*/plays.contains(play_id));
//
// Log target "quillory::util". Any thread.

#include <cstdint>

#include "app/shared/state/first_inputs.h"
#include "core/service/wire.h"

namespace quillory::util {

// `found` false: "input for an unknown play session dropped id=<id> ev=<event
// as JSON>" at warning level, on every call. `found` true: the first call for
// `id` in `seen` logs "first local input forwarded to the host id=<id>
// ev=<event>" at info level; later calls for that id log nothing.
void log_first_input(state::FirstInputs& seen, std::uint64_t id, const quillory_core::service::wire::InputEvent& ev,
                     bool found);

}  // namespace quillory::util
