#pragma once

// The ffmpeg fallback runner of an X11 host stream: the candidate encoders
// are tried in order on a thread of their own until one produces frames.
// Each candidate's child gets "-nostdin -nostats -progress pipe:2" ahead of
// its encode arguments, standard input and output on the null device and its
// standard error read as progress; it is published into the stream's child
// list, so a restart (drain_procs) kills it. A candidate fails when it cannot
// start, exits, or shows no frame within kFirstFrameLimit; when all fail the
// viewer gets a "!" Stats text and the local user the same report.
//
//   process::FallbackRun run{.plan = plan, .ffmpeg = ffmpeg, .candidates = list,
//                            .generation = process::Generation(stream), .live = live,
//                            .summary = summary, .chosen = encoder, .viewer = session_tx,
//                            .report = [=](const std::string& t) { report_stream(app, peer, sid, t); }};
//   process::spawn_encode_with_fallback(*ctx.threads, std::move(run));   // returns at once
//
// A superseded runner ends silently and leaves no child behind. Log target:
// quillory_app::process.

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/shared/process/children.h"
#include "app/shared/process/stats.h"
#include "base/rt/clock.h"
#include "base/rt/thread.h"
#include "core/pipeline/types.h"

namespace quillory::process {

namespace pipeline = quillory_core::pipeline;

// Candidates past this many are never tried.
inline constexpr std::size_t kMaxCandidates = 10;
// A hardware encoder that loads but never encodes shows it within this.
inline constexpr auto kFirstFrameLimit = std::chrono::seconds(4);
// How often a watched candidate is looked at.
inline constexpr auto kWatchInterval = std::chrono::milliseconds(100);
// How long a failed candidate's stderr reader may take to drain its last lines.
inline constexpr auto kDiagnosticsWait = std::chrono::seconds(1);

using Candidate = std::pair<pipeline::HwEncoder, pipeline::CaptureMethod>;
using Candidates = std::vector<Candidate>;

enum class RunnerEnd : std::uint8_t {
  Ended,       // an accepted candidate's child ended or was drained
  Superseded,  // the stream restarted or stopped first
  AllFailed,   // no candidate worked; reported
};

struct FallbackRun {
  pipeline::StreamPlan plan;  // filled for the first candidate
  std::string ffmpeg;
  Candidates candidates;
  Generation generation;
  stats::LiveStats live;
  stats::StreamSummary summary;
  pipeline::HwEncoder chosen = pipeline::HwEncoder::Software;  // the encoder the headline names
  stats::DataTx viewer;                                        // the session's data channel
  std::function<void(const std::string&)> report;               // the failure text to the local UI
  // Times the watch; must outlive the runner.
  quillory_base::rt::Clock* clock = &quillory_base::rt::system_clock();
  // Told, on the runner's thread, which candidate (1-based attempt) was
  // accepted and how the runner ended (both optional).
  std::function<void(Candidate, std::size_t)> on_accept;
  std::function<void(RunnerEnd)> on_end;
};

// The labels of all candidates, ", " between them.
std::string tried_text(const Candidates& candidates);

// Starts the runner on a new thread of `threads` (the stream's) and returns at
// once. Throws std::system_error when that thread cannot start.
void spawn_encode_with_fallback(quillory_base::rt::ThreadSet& threads, FallbackRun run);

// The runner's body, on the calling thread. A stop request ends it at its
// next look at a watched candidate, as a restart would (Superseded).
RunnerEnd run_encode_with_fallback(FallbackRun run, std::stop_token stop = {});

}  // namespace quillory::process
