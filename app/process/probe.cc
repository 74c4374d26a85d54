#include "app/process/probe.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "base/log/log.h"
#include "base/text/text.h"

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

namespace {

using Clock = std::chrono::steady_clock;

// Appends what `fd` yields until end of stream, up to `max` bytes; the rest
// is read and counted in `dropped`. False when `deadline` passes first or the
// read fails.
bool read_all_until(int fd, Clock::time_point deadline, std::string& bytes, std::size_t max, std::size_t& dropped) {
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) continue;  // the loop head decides whether time is up
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    const auto got = static_cast<std::size_t>(n);
    const std::size_t keep = std::min(got, max - std::min(max, bytes.size()));
    bytes.append(buf, keep);
    dropped += got - keep;
  }
}

}  // namespace

bool probe_ok(const Command& cmd, std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  auto child = OwnedChild::spawn(cmd);
  if (!child) return false;
  probe::Pending pending(std::move(*child));
  auto r = probe::wait(pending, start + limit, kProbeInterval);
  return r && *r && (*r)->success();
}

std::string run_for_output(Command cmd, std::chrono::milliseconds limit) {
  using quillory_base::proc::Stdio;
  const auto deadline = Clock::now() + limit;
  cmd.stdin_from(Stdio::Null).stdout_to(Stdio::Pipe).stderr_to(Stdio::Null);
  auto child = OwnedChild::spawn(cmd);
  if (!child) return "";
  auto out = child->get().take_stdout();
  probe::Pending pending(std::move(*child));  // killed and reaped on every early return
  std::string bytes;
  std::size_t dropped = 0;
  if (!read_all_until(out.get(), deadline, bytes, kMaxOutputBytes, dropped)) return "";
  if (dropped > 0) {
    quillory_base::log::get("quillory_app::process")
        ->warn("run_for_output: output of {} cut at {} bytes ({} bytes dropped)", cmd.program(), kMaxOutputBytes,
               dropped);
  }
  out.reset();
  auto status = probe::wait(pending, deadline, kProbeInterval);
  if (!status || !*status) return "";
  return quillory_base::text::from_utf8_lossy(bytes);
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
