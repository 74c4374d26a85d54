#include "base/proc/wake.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace quillory_base::proc {

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeFd::WakeFd(std::stop_token stop) : stop_(stop), fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  on_stop_.emplace(std::move(stop), Kick{fd_.get()});
}

void WakeFd::Kick::operator()() const noexcept {
  if (fd < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

void WakeFd::wake() const noexcept { Kick{fd_.get()}(); }

WakeFd::Woke WakeFd::wait(int fd, int timeout_ms) const {
  if (stopped()) return Woke::Woken;
  pollfd fds[2] = {{.fd = fd, .events = POLLIN, .revents = 0}, {.fd = fd_.get(), .events = POLLIN, .revents = 0}};
  if (!fd_) {
    const int slice = static_cast<int>(kFallbackSlice.count());
    timeout_ms = timeout_ms < 0 ? slice : std::min(timeout_ms, slice);
  }
  const int r = ::poll(fds, fd_ ? 2 : 1, timeout_ms);
  if (r < 0) return Woke::Woken;
  if (r == 0) return fd_ ? Woke::TimedOut : Woke::Woken;
  // A wake that came along stays for the next wait.
  if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) return Woke::Ready;
  if (fds[1].revents & POLLIN) {
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(fd_.get(), &count, sizeof count);
  }
  return Woke::Woken;
}

}  // namespace quillory_base::proc
