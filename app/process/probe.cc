#include "app/process/probe.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <thread>

#include "base/log/log.h"
#include "base/text/text.h"

namespace quillory::process {

using Clock = std::chrono::steady_clock;

bool probe_ok(const Command& cmd, std::chrono::milliseconds limit, const std::stop_token& stop) {
  const auto start = Clock::now();
  if (stop.stop_requested()) return false;
  auto child = OwnedChild::spawn(cmd);
  if (!child) return false;
  probe::Pending pending(std::move(*child));
  auto r = probe::wait(pending, start + limit, kProbeInterval, stop);
  return r && *r && (*r)->success();
}

std::expected<Captured, RunError> run_captured(Command cmd, std::optional<std::chrono::milliseconds> limit) {
  using quillory_base::proc::Stdio;
  // Without a limit the child is waited for as long as it runs.
  const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  cmd.stdin_from(Stdio::Null).stdout_to(Stdio::Pipe).stderr_to(Stdio::Pipe);
  auto child = OwnedChild::spawn(cmd);
  if (!child) return std::unexpected(RunError{RunError::Kind::Start, child.error()});
  quillory_base::proc::Fd pipes[2] = {child->get().take_stdout(), child->get().take_stderr()};
  probe::Pending pending(std::move(*child));  // killed and reaped on every early return
  Captured got;
  std::string* into[2] = {&got.out, &got.err};
  bool open[2] = {true, true};
  char buf[4096];
  while (open[0] || open[1]) {
    pollfd p[2];
    nfds_t n = 0;
    int which[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      if (!open[i]) continue;
      p[n] = pollfd{.fd = pipes[i].get(), .events = POLLIN, .revents = 0};
      which[n++] = i;
    }
    int wait_ms = 60'000;
    if (limit) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::unexpected(RunError{RunError::Kind::TimedOut, "timed out"});
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    const int r = ::poll(p, n, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(RunError{RunError::Kind::Wait, std::strerror(errno)});
    for (nfds_t k = 0; k < n; ++k) {
      if (p[k].revents == 0) continue;
      const int i = which[k];
      const ssize_t got_n = ::read(pipes[i].get(), buf, sizeof buf);
      if (got_n < 0 && errno == EINTR) continue;
      if (got_n <= 0) {
        open[i] = false;
        continue;
      }
      std::string& dst = *into[i];
      const auto size = static_cast<std::size_t>(got_n);
      dst.append(buf, std::min(size, kMaxOutputBytes - std::min(kMaxOutputBytes, dst.size())));
    }
  }
  pipes[0].reset();
  pipes[1].reset();
  if (!limit) {
    auto status = pending.child().get().wait();
    if (!status) return std::unexpected(RunError{RunError::Kind::Wait, status.error()});
    pending.child().handoff([](Child&) {});  // reaped: nothing left to kill
    got.status = *status;
    return got;
  }
  auto status = probe::wait(pending, deadline, kProbeInterval);
  if (!status) return std::unexpected(RunError{RunError::Kind::Wait, status.error()});
  if (!*status) return std::unexpected(RunError{RunError::Kind::TimedOut, "timed out"});
  got.status = **status;
  return got;
}

std::expected<void, std::string> run_until(Command cmd, std::chrono::steady_clock::time_point deadline,
                                           const std::string& label) {
  using quillory_base::proc::Stdio;
  cmd.stdin_from(Stdio::Null).stdout_to(Stdio::Null).stderr_to(Stdio::Null);
  auto child = OwnedChild::spawn(cmd);
  if (!child) return std::unexpected(label + " did not start: " + child.error());
  probe::Pending pending(std::move(*child));
  auto r = probe::wait(pending, deadline, kRunUntilInterval);
  if (!r) return std::unexpected(label + " wait failed: " + r.error());
  if (!*r) return std::unexpected("screen grab timed out (" + label + ")");
  if (!(*r)->success())
    return std::unexpected(label + " failed (" + (*r)->to_string() +
                           "): no display, or no screen-recording permission");
  return {};
}

}  // namespace quillory::process
