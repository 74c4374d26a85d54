#include "app/shared/process/candidates.h"

#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "app/shared/i18n/i18n.h"
#include "app/shared/process/progress.h"
#include "base/log/log.h"
#include "base/rt/time.h"
#include "core/pipeline/command.h"

namespace quillory::process {
namespace {

using pipeline::CaptureMethod;
using pipeline::HwEncoder;
using quillory_base::proc::Stdio;

std::string_view capture_text(CaptureMethod c) {
  switch (c) {
    case CaptureMethod::X11grab: return "x11grab";
    case CaptureMethod::Kmsgrab: return "kmsgrab";
    case CaptureMethod::Gdigrab: return "gdigrab";
    case CaptureMethod::Ddagrab: return "ddagrab";
    case CaptureMethod::AvFoundation: return "avfoundation";
  }
  return "unknown";
}

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::process"); }

// What became of one candidate.
enum class Outcome { Next, Accepted, Superseded };

struct Attempt {
  FallbackRun& run;
  Candidate candidate;
  std::size_t number;  // 1-based
  std::size_t total;
};

Command encoder_command(const FallbackRun& run) {
  Command cmd(run.ffmpeg);
  cmd.args({"-nostdin", "-nostats", "-progress", "pipe:2"}).args(pipeline::encode_args(run.plan));
  // ffmpeg reads keys from standard input and prints its SDP on standard output.
  cmd.stdin_from(Stdio::Null).stdout_to(Stdio::Null).stderr_to(Stdio::Pipe).die_with_parent();
  return cmd;
}

// The reader of a candidate's progress; `done` is ready once it has seen the
// end of the child's stderr. The attempt joins it as it returns, after the
// child has gone.
struct ProgressReader {
  std::future<void> done;
  quillory_base::rt::Thread thread;
};

ProgressReader start_reader(const std::shared_ptr<EncodeProgress>& progress, quillory_base::proc::Fd err,
                            const stats::LiveStats& live) {
  auto done = std::make_shared<std::promise<void>>();
  ProgressReader reader{.done = done->get_future(), .thread = {}};
  stats::LiveStats sampler = live;  // a handle of the reader's own
  // Ends at the end of the child's stderr, that is when the child is gone.
  reader.thread = quillory_base::rt::Thread(
      "encode-progress", [progress, err = std::make_shared<quillory_base::proc::Fd>(std::move(err)), sampler, done]() mutable {
        EncodeProgress::read(progress, std::move(*err), [&sampler](float ms) { (void)sampler.sample(ms); });
        done->set_value();
      });
  return reader;
}

Outcome try_candidate(const Attempt& a, std::stop_token stop) {
  FallbackRun& run = a.run;
  const auto [encoder, capture] = a.candidate;
  auto child = OwnedChild::spawn(encoder_command(run));
  if (!child) {
    logger()->warn("encode ffmpeg failed to spawn \u2014 trying next candidate encoder={} capture={} error={}",
                   pipeline::wire_id(encoder), capture_text(capture), child.error());
    return Outcome::Next;
  }
  auto progress = std::make_shared<EncodeProgress>();
  ProgressReader reader;
  try {
    reader = start_reader(progress, child->get().take_stderr(), run.live);
  } catch (const std::system_error&) {
    logger()->error("encode runner: failed to spawn thread");
    return Outcome::Superseded;  // the child is killed as it goes; nothing more can run
  }
  const pid_t pid = child->get().pid();
  auto published = run.generation.publish_encoder(std::move(*child));
  if (std::holds_alternative<OwnedChild>(published)) return Outcome::Superseded;  // killed as it goes
  auto pidfd = std::move(std::get<Generation::Published>(published).pidfd);

  auto& clock = *run.clock;
  const auto deadline = clock.now() + kFirstFrameLimit;
  bool exited = false;
  for (;;) {
    if (progress->frames_seen.load()) {
      if (!run.generation.current()) return Outcome::Superseded;
      if (a.number > 1)
        logger()->info("encode fallback settled on a working encoder encoder={} capture={} attempt={}",
                       pipeline::wire_id(encoder), capture_text(capture), a.number);
      if (encoder != run.chosen) run.live.replace(run.summary.line(pipeline::label(encoder), ""));
      if (run.on_accept) run.on_accept(a.candidate, a.number);
      ParentLifetime(std::move(pidfd), run.generation, pid).wait(stop);
      if (stop.stop_requested()) (void)run.generation.take(pid);  // killed and reaped as it goes, unless a restart took it
      return Outcome::Accepted;
    }
    const int state = run.generation.exited(pid);
    if (state == 2) return Outcome::Superseded;
    if (state == 1) {
      exited = true;
      break;
    }
    if (clock.now() >= deadline) break;
    if (!quillory_base::rt::block_for(clock, kWatchInterval, stop)) {
      (void)run.generation.take(pid);  // killed and reaped as it goes, unless a restart took it
      return Outcome::Superseded;
    }
  }
  auto taken = run.generation.take(pid);
  if (!taken) return Outcome::Superseded;
  taken.reset();  // killed and reaped
  (void)reader.done.wait_for(kDiagnosticsWait);
  logger()->warn("encode ffmpeg produced no frames \u2014 trying next candidate encoder={} capture={} attempt={} "
                 "total={} exited={} stderr={}",
                 pipeline::wire_id(encoder), capture_text(capture), a.number, a.total, exited,
                 progress->diagnostics());
  return Outcome::Next;
}

void report_failure(FallbackRun& run) {
  logger()->error("all encode candidates failed \u2014 no video stream for this session");
  const std::string text = fmt::format("{} ({})", i18n::t("host.encodeFailed"), tried_text(run.candidates));
  (void)stats::offer(run.viewer, "!" + text);
  if (run.report) run.report(text);
}

RunnerEnd run_all(FallbackRun& run, std::stop_token stop) {
  const bool first_zero_copy = run.plan.zero_copy;
  const CaptureMethod first_capture = run.plan.capture;
  const std::size_t total = std::min(run.candidates.size(), kMaxCandidates);
  for (std::size_t i = 0; i < total; ++i) {
    if (!run.generation.current()) return RunnerEnd::Superseded;
    const Candidate c = run.candidates[i];
    run.plan.encoder = c.first;
    run.plan.capture = c.second;
    run.plan.zero_copy = c.first == HwEncoder::Nvenc && first_zero_copy && c.second == first_capture;
    switch (try_candidate(Attempt{run, c, i + 1, total}, stop)) {
      case Outcome::Next: continue;
      case Outcome::Accepted: return RunnerEnd::Ended;
      case Outcome::Superseded: return RunnerEnd::Superseded;
    }
  }
  if (!run.generation.current()) return RunnerEnd::Superseded;
  report_failure(run);
  return RunnerEnd::AllFailed;
}

}  // namespace

std::string tried_text(const Candidates& candidates) {
  std::string out;
  for (const auto& [encoder, capture] : candidates) {
    if (!out.empty()) out += ", ";
    out += pipeline::label(encoder);
  }
  return out;
}

RunnerEnd run_encode_with_fallback(FallbackRun run, std::stop_token stop) {
  const RunnerEnd end = run_all(run, std::move(stop));
  if (run.on_end) run.on_end(end);
  return end;
}

void spawn_encode_with_fallback(quillory_base::rt::ThreadSet& threads, FallbackRun run) {
  // Ends by itself (see RunnerEnd), or stopped by its owner.
  threads.start("encode-runner", [run = std::make_shared<FallbackRun>(std::move(run))](std::stop_token stop) {
    (void)run_encode_with_fallback(std::move(*run), std::move(stop));
  });
}

}  // namespace quillory::process
