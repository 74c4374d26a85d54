#include "app/process/probe.h"

#include <thread>

namespace quillory::process {

namespace probe {

std::expected<std::optional<ExitStatus>, std::string> wait(Pending& pending,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           std::chrono::milliseconds interval) {
  for (;;) {
    auto r = pending.child().get().try_wait();
    if (!r) return std::unexpected(r.error());
    if (*r) {
      pending.child().handoff([](Child&) {});  // exited: nothing left to kill
      return *r;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<ExitStatus>();
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace probe

bool probe_ok(const Command& cmd) {
  const auto start = std::chrono::steady_clock::now();
  auto child = OwnedChild::spawn(cmd);
  if (!child) return false;
  probe::Pending pending(std::move(*child));
  auto r = probe::wait(pending, start + kProbeLimit, kProbeInterval);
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
