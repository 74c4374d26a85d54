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

bool probe_ok(const Command& cmd, std::chrono::milliseconds limit, const std::stop_token& stop) {
  const auto start = Clock::now();
  if (stop.stop_requested()) return false;
  auto child = OwnedChild::spawn(cmd);
  if (!child) return false;
  probe::Pending pending(std::move(*child));
  auto r = probe::wait(pending, start + limit, kProbeInterval, stop);
  return r && *r && (*r)->success();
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
