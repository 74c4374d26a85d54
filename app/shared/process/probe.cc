#include "app/shared/process/probe.h"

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

namespace {

// Whether the child exits with status 0 by `deadline`; one still running
// then, or when `stop` is requested, is killed when `pending` drops.
bool exits_ok(probe::Pending& pending, Clock::time_point deadline, const std::stop_token& stop) {
  auto r = probe::wait(pending, deadline, kProbeInterval, stop);
  return r && *r && (*r)->success();
}

}  // namespace

bool probe_ok(const Command& cmd, std::chrono::milliseconds limit, const std::stop_token& stop) {
  const auto start = Clock::now();
  if (stop.stop_requested()) return false;
  auto child = OwnedChild::spawn(cmd);
  if (!child) return false;
  probe::Pending pending(std::move(*child));
  return exits_ok(pending, start + limit, stop);
}

bool probe_ok_until_error(Command cmd, std::chrono::milliseconds limit, std::chrono::milliseconds grace,
                          const std::stop_token& stop) {
  auto deadline = Clock::now() + limit;
  if (stop.stop_requested()) return false;
  cmd.stderr_to(quillory_base::proc::Stdio::Pipe);
  auto child = OwnedChild::spawn(cmd);
  if (!child) return false;
  quillory_base::proc::Fd err = child->get().take_stderr();
  probe::Pending pending(std::move(*child));
  // While the error pipe is open: look for an exit, then wait up to one
  // interval for error text; the first text shortens the deadline.
  bool reported = false;
  while (err) {
    auto r = probe::wait(pending, Clock::now(), kProbeInterval, stop);
    if (!r) return false;
    if (*r) return (*r)->success();
    if (Clock::now() >= deadline || stop.stop_requested()) return false;
    pollfd p{.fd = err.get(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(kProbeInterval.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(err.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // closed (or unreadable): the child ends without it
    if (!reported) {
      reported = true;
      deadline = std::min(deadline, Clock::now() + grace);
    }
  }
  return exits_ok(pending, deadline, stop);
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
