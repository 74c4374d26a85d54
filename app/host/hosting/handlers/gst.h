#pragma once

// A host stream encoded by a GStreamer child: `gst-launch-1.0` runs a launch
// description that ends in RTP to the loopback intake. With the meter on the
// launcher is verbose, and the property notices of the identity element named
// "encpace" that the stream start puts into the description mark frames: they
// set the attempt's frames-seen flag and feed the encode-time line. A silent
// child can be replaced once by a second description.
//
//   gst::Launch launch{.generation = process::Generation(stream), .threads = ctx.threads.get(),
//                      .private_tmp = &state.private_tmp};
//   auto attempt = launch.start(description, /*meter=*/true, stats);
//   if (!attempt) return fall_back_to_ffmpeg(attempt.error());
//   attempt->fallback_after(cpu_convert_description, stats);   // after 2.6 s without a frame
//
// The child belongs to the stream's child list (process::Generation); an
// Attempt only names it. Every thread started here runs in the stream's
// thread set (Launch::threads) and ends with the child's output or its own
// check, or early when the set stops it.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/shared/process/children.h"
#include "app/shared/process/stats.h"
#include "app/shared/private_tmp/private_tmp.h"
#include "base/rt/clock.h"
#include "base/rt/thread.h"

namespace quillory::host::handlers::gst {

namespace stats = process::stats;

// Longest line the meter looks at; the rest of a longer line is dropped.
inline constexpr std::size_t kMeterMaxLine = 4096;
// The encode-time line goes out at most this often.
inline constexpr auto kMeterReportPeriod = std::chrono::milliseconds(999);
// How long a metered child may stay without a frame before it is replaced.
inline constexpr auto kSilentLimit = std::chrono::seconds(2) + std::chrono::nanoseconds(600'000'000);
// Where a metered launcher's standard error goes, in the private temporary directory.
inline constexpr std::string_view kStderrLog = "gst-stderr.log";

struct Attempt;

// The launch context of one host stream, copied into every attempt.
struct Launch {
  process::Generation generation;
  // Times the meter's reports and the silent-child check; must outlive every
  // thread started here.
  quillory_base::rt::Clock* clock = &quillory_base::rt::system_clock();
  // The launcher; empty: process::gst_launch_bin().
  std::string program;
  // The stream's threads, where the meter and the replacement run; must be
  // set for a metered start or a replacement, and be stopped and joined
  // after the stream's children are drained.
  quillory_base::rt::ThreadSet* threads = nullptr;
  // The private temporary directory of a metered launcher's kStderrLog (the
  // app state's), which must outlive every thread started here; none: that
  // standard error goes to the null device.
  private_tmp::PrivateTmp* private_tmp = nullptr;

  // Starts the child with "-v" (meter) or "-q" and the description split at
  // runs of white space, no quoting. With the meter its standard output is
  // read by a meter thread and its standard error goes to kStderrLog (the
  // null device when that cannot be had); without, both are inherited.
  // Errors: "gst-launch-1.0 failed to start: <reason>", the reason being the
  // system's text, a thread's, or "stream superseded" (the generation is no
  // longer current before or after the start; no child survives).
  std::expected<Attempt, std::string> start(std::string_view description, bool meter,
                                            const stats::EncodeStats& stats) const;
};

// One started child.
struct Attempt {
  Launch launch;
  std::shared_ptr<std::atomic<bool>> frames_seen;
  pid_t pid = 0;

  // Arms the one-time replacement on a new thread and returns at once:
  // kSilentLimit after this call, a child that has shown no frame is taken
  // from the stream, killed ("gst BGRx-direct produced no frames …" logged)
  // and `description` started in its place with the meter on; the thread
  // then waits for that child to end or leave the stream. Nothing happens
  // when the child showed a frame, the stream was superseded or the child is
  // no longer listed. Throws std::system_error "failed to spawn thread".
  void fallback_after(std::string description, stats::EncodeStats stats) const;
  // The body of that thread; a stop request ends its wait early, and then
  // nothing is replaced.
  void replace_if_silent(const std::string& description, const stats::EncodeStats& stats,
                         std::stop_token stop = {}) const;
};

// The meter: reads `out` to its end a line at a time (base/proc LineReader);
// each line (cut at kMeterMaxLine bytes) holding "encpace" and "last-message"
// is a frame mark; a last line without its line feed is not examined. A mark sets `frames_seen` and updates the average mark interval
// (first interval as it is, then 0.1 × new + 0.9 × average); when more than
// kMeterReportPeriod has passed on `clock` since the start or the last
// report, `report` gets the average. Runs on the caller's thread.
void read_meter(quillory_base::proc::Fd out, const std::shared_ptr<std::atomic<bool>>& frames_seen,
                const std::function<void(float)>& report, quillory_base::rt::Clock& clock);

}  // namespace quillory::host::handlers::gst
