#pragma once

// The controller rumble self-test that `quillory` runs instead of the app when
// QUILLORY_RUMBLE_TEST is set (to anything, even empty): it brings up the
// controllers, rumbles the first pad at full strength for a moment, stops it
// and logs every step to standard output.
//
//   if (quillory_base::sys::env("QUILLORY_RUMBLE_TEST")) {
//     quillory::controllers::rumble_selftest();
//     return 0;
//   }
//
// Thread: runs on the calling thread and blocks for about three seconds.

#include <chrono>

namespace quillory::controllers {

class PadService;

struct SelftestTimings {
  std::chrono::milliseconds settle{1500};  // pads plugged in at start are found by then
  std::chrono::milliseconds rumble{1200};  // long enough to be felt
  std::chrono::milliseconds tail{400};     // lets the stop reach the pad before the process ends
};

// Installs a logger on standard output, its filter from QUILLORY_LOG ("debug"
// when absent or invalid), then runs run_rumble_selftest with the default
// timings. Installing twice in one process is a bug: the second call aborts
// with "Unable to install global subscriber".
void rumble_selftest();

// The self-test's steps alone on `service`, logging through the process's
// current sinks: no pad list (SDL cannot start) logs an error and returns;
// otherwise slot 0 rumbles both motors at 255 (scaled by its level) for
// `rumble`, then stops, and last `service` is stopped.
void run_rumble_selftest(PadService& service, const SelftestTimings& timings);

}  // namespace quillory::controllers
