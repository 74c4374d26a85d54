#include "base/proc/owned.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "base/log/log.h"
#include "base/text/text.h"

namespace quillory_base::proc {

namespace {

std::atomic<std::uint64_t> started{0};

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

std::uint64_t children_started() { return started.load(); }

void terminate_child(Child& child) {
  (void)child.kill();
  (void)child.wait();
}

OwnedChild& OwnedChild::operator=(OwnedChild&& other) noexcept {
  if (this != &other) {
    if (child_) terminate_child(*child_);
    child_ = std::move(other.child_);
    other.child_.reset();
  }
  return *this;
}

OwnedChild::~OwnedChild() {
  if (child_) {
    terminate_child(*child_);
    child_->close_pipes();
  }
}

std::expected<OwnedChild, std::string> OwnedChild::spawn(const Command& cmd) {
  auto child = proc::spawn(cmd);
  if (!child) return std::unexpected(child.error());
  started.fetch_add(1);
  return OwnedChild(std::move(*child));
}

Child& OwnedChild::get() {
  if (!child_) throw std::logic_error("owned child");
  return *child_;
}

Child OwnedChild::handoff(const std::function<void(Child&)>& step) {
  step(get());
  Child c = std::move(*child_);
  child_.reset();
  return c;
}

namespace probe {

std::expected<std::optional<ExitStatus>, std::string> wait(Pending& pending,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           std::chrono::milliseconds interval,
                                                           const std::stop_token& stop) {
  for (;;) {
    auto r = pending.child().get().try_wait();
    if (!r) return std::unexpected(r.error());
    if (*r) {
      pending.child().handoff([](Child&) {});  // exited: nothing left to kill
      return *r;
    }
    if (std::chrono::steady_clock::now() >= deadline || stop.stop_requested()) return std::optional<ExitStatus>();
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace probe

std::string run_for_output(Command cmd, std::chrono::milliseconds limit) {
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
    log::get("quillory_base::proc")
        ->warn("run_for_output: output of {} cut at {} bytes ({} bytes dropped)", cmd.program(), kMaxOutputBytes,
               dropped);
  }
  out.reset();
  auto status = probe::wait(pending, deadline, kOutputPollInterval);
  if (!status || !*status) return "";
  return text::from_utf8_lossy(bytes);
}

std::expected<Captured, RunError> run_captured(Command cmd, std::optional<std::chrono::milliseconds> limit) {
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
  auto status = probe::wait(pending, deadline, kOutputPollInterval);
  if (!status) return std::unexpected(RunError{RunError::Kind::Wait, status.error()});
  if (!*status) return std::unexpected(RunError{RunError::Kind::TimedOut, "timed out"});
  got.status = **status;
  return got;
}

}  // namespace quillory_base::proc
