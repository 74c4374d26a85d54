#include "app/host/hosting/handlers/gst.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <system_error>
#include <stdexcept>
#include <variant>

#include "app/shared/i18n/i18n.h"
#include "app/shared/private_tmp/private_tmp.h"
#include "app/shared/process/process.h"
#include "base/log/log.h"
#include "base/proc/proc.h"
#include "base/rt/time.h"

namespace quillory::host::handlers::gst {
namespace {

using quillory_base::proc::Command;
using quillory_base::proc::Fd;
using quillory_base::proc::Stdio;
using Clock = quillory_base::rt::Clock;

std::string launch_error(std::string_view reason) {
  return "gst-launch-1.0 " + std::string(i18n::t("err.spawn")) + ": " + std::string(reason);
}

// The launcher's standard error file in `tmp`, or nothing (then the null device).
Fd open_stderr_log(private_tmp::PrivateTmp* tmp) {
  if (tmp == nullptr) return Fd();
  auto dir = tmp->dir();
  if (!dir) return Fd();
  const auto path = *dir / kStderrLog;
  return Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
}

struct Started {
  Attempt attempt;
  std::optional<Fd> pidfd;
};

std::expected<Started, std::string> start_child(const Launch& launch, std::string_view description, bool meter,
                                                const stats::EncodeStats& stats) {
  if (!launch.generation.current()) return std::unexpected(launch_error("stream superseded"));
  Command cmd(launch.program.empty() ? process::gst_launch_bin() : launch.program);
  cmd.arg(meter ? "-v" : "-q");
  std::istringstream words{std::string(description)};
  for (std::string w; words >> w;) cmd.arg(std::move(w));
  Fd log;
  if (meter) {
    cmd.stdout_to(Stdio::Pipe);
    log = open_stderr_log(launch.private_tmp);
    if (log) {
      cmd.pass_fd(log.get(), 2);
    } else {
      cmd.stderr_to(Stdio::Null);
    }
  }
  cmd.die_with_parent();
  auto child = process::OwnedChild::spawn(cmd);
  log.reset();  // the child has its own copy
  if (!child) return std::unexpected(launch_error(child.error()));
  auto seen = std::make_shared<std::atomic<bool>>(false);
  if (meter) {
    if (launch.threads == nullptr) throw std::logic_error("gst: a metered launch without the stream's threads");
    try {
      // Ends at the end of the child's output, that is when the child is gone.
      launch.threads->start("gst-meter", [out = std::make_shared<Fd>(child->get().take_stdout()), seen,
                                          report = stats.callback(), clock = launch.clock] {
        read_meter(std::move(*out), seen, report, *clock);
      });
    } catch (const std::system_error& e) {
      return std::unexpected(launch_error(e.what()));  // `child` is killed as it goes
    }
  }
  const pid_t pid = child->get().pid();
  process::Generation gen = launch.generation;
  auto published = gen.publish_encoder(std::move(*child));
  if (std::holds_alternative<process::OwnedChild>(published)) return std::unexpected(launch_error("stream superseded"));
  auto& p = std::get<process::Generation::Published>(published);
  return Started{Attempt{launch, std::move(seen), pid}, std::move(p.pidfd)};
}

bool is_frame_mark(std::string_view line) {
  return line.size() >= 7 && line.find("encpace") != std::string_view::npos && line.size() >= 12 &&
         line.find("last-message") != std::string_view::npos;
}

}  // namespace

std::expected<Attempt, std::string> Launch::start(std::string_view description, bool meter,
                                                  const stats::EncodeStats& stats) const {
  auto started = start_child(*this, description, meter, stats);
  if (!started) return std::unexpected(started.error());
  return std::move(started->attempt);  // the process descriptor closes here
}

void Attempt::fallback_after(std::string description, stats::EncodeStats stats) const {
  if (launch.threads == nullptr) throw std::logic_error("gst: a replacement without the stream's threads");
  try {
    launch.threads->start("gst-fallback", [self = *this, description = std::move(description),
                                           stats = std::move(stats)](std::stop_token stop) {
      self.replace_if_silent(description, stats, std::move(stop));
    });
  } catch (const std::system_error&) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "failed to spawn thread");
  }
}

void Attempt::replace_if_silent(const std::string& description, const stats::EncodeStats& stats,
                                std::stop_token stop) const {
  if (!quillory_base::rt::block_for(*launch.clock, kSilentLimit, stop)) return;
  if (frames_seen->load()) return;
  process::Generation gen = launch.generation;
  auto taken = gen.take(pid);
  if (!taken) return;
  quillory_base::log::get("quillory_app::host::handlers::gst")
      ->warn("gst BGRx-direct produced no frames in 2.6 s (RGA >4G map failure) \u2014 respawning with CPU convert");
  taken.reset();  // killed and reaped here
  auto next = start_child(launch, description, true, stats);
  if (!next) return;
  process::ParentLifetime(std::move(next->pidfd), launch.generation, next->attempt.pid).wait(stop);
  if (stop.stop_requested()) (void)gen.take(next->attempt.pid);  // killed and reaped as it goes, unless a restart took it
}

void read_meter(Fd out, const std::shared_ptr<std::atomic<bool>>& frames_seen,
                const std::function<void(float)>& report, Clock& clock) {
  quillory_base::proc::LineReader lines(std::move(out), kMeterMaxLine);
  Clock::time_point period = clock.now();
  std::optional<Clock::time_point> previous;
  float average = 0;
  const auto mark = [&] {
    frames_seen->store(true);
    const auto now = clock.now();
    if (previous) {
      const auto gap = std::max(now - *previous, Clock::duration::zero());
      const float ms = std::chrono::duration<float, std::milli>(gap).count();
      average = average == 0 ? ms : 0.1f * ms + 0.9f * average;
    }
    if (now - period > kMeterReportPeriod) {
      if (report) report(average);
      period = now;
    }
    previous = now;
  };
  for (;;) {
    const auto line = lines.next_raw_line();
    if (!line || !*line) break;  // a read error, or the end of the child's output
    // A line the end of the output cut off is not examined.
    if (lines.line_ended() && is_frame_mark(**line)) mark();
  }
}

}  // namespace quillory::host::handlers::gst
