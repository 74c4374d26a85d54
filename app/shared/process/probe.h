#pragma once

// Short children under a deadline: probes of encoders and decoders, the
// screenshot tools and the small programs whose output the app reads. A child
// that outlives its deadline is killed and reaped.
//
//   if (process::probe_ok(cmd)) { ... }                  // exit 0 within 15 s
//   auto r = process::run_until(cmd, deadline, "grim");  // the texts below
//   std::string out = process::run_for_output(Command("pactl"), 5s);

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "app/shared/process/children.h"

namespace quillory::process {

namespace probe {

// The probe child and its deadline wait live in base/proc.
using quillory_base::proc::ExitStatus;
using quillory_base::proc::probe::Pending;
using quillory_base::proc::probe::wait;

}  // namespace probe

inline constexpr auto kProbeLimit = std::chrono::seconds(15);           // a test encode on a slow machine
inline constexpr auto kProbeInterval = std::chrono::milliseconds(50);
inline constexpr auto kRunUntilInterval = std::chrono::milliseconds(40);

// True only when `cmd` starts and exits with status 0 within `limit`; a child
// still running then, or when `stop` is requested (the caller's owner ends
// it), is killed and counts as failed. The command's standard streams are
// used as given. Blocking; any thread.
bool probe_ok(const Command& cmd, std::chrono::milliseconds limit = kProbeLimit, const std::stop_token& stop = {});

// How long a test encode that has reported an error may take to end.
inline constexpr auto kReportedErrorGrace = std::chrono::seconds(1);

// probe_ok for a child that writes nothing to its standard error unless it
// fails (ffmpeg at "-loglevel error"; its standard error is taken as a pipe
// here, the other streams are used as given): once it has written there and
// has not ended within `grace`, it is killed and counts as failed. Some
// encoders never end after their output refused them (FFmpeg 5.1's RTP
// muxer takes no AV1, and the AV1 encoder then waits forever in its
// teardown), which would otherwise cost the whole limit.
bool probe_ok_until_error(Command cmd, std::chrono::milliseconds limit = kProbeLimit,
                          std::chrono::milliseconds grace = kReportedErrorGrace, const std::stop_token& stop = {});

// run_for_output (base/proc/owned.h): a child's standard output within a limit.
using quillory_base::proc::kMaxOutputBytes;
using quillory_base::proc::run_for_output;

// run_captured (base/proc/owned.h): both output streams and the status of a child.
using quillory_base::proc::Captured;
using quillory_base::proc::RunError;
using quillory_base::proc::run_captured;

// Runs `cmd` with the null device as stdin, stdout and stderr until
// `deadline`. Errors, with `label`:
//   "<label> did not start: <error>", "<label> wait failed: <error>",
//   "<label> failed (<status>): no display, or no screen-recording permission",
//   "screen grab timed out (<label>)".
std::expected<void, std::string> run_until(Command cmd, std::chrono::steady_clock::time_point deadline,
                                           const std::string& label);

}  // namespace quillory::process
