#include "render/stoppable_input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "base/sys/sys.h"
#include "render/output.h"

namespace quillory_render {

void StoppableInput::Wake::operator()() const noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

// Whether `fd` is open is asked before the eventfd exists: with standard
// input closed, the eventfd would get descriptor 0 and be read as the input.
StoppableInput::StoppableInput(int fd, std::stop_token stop)
    : fd_(fd),
      ended_(::fcntl(fd, F_GETFD) < 0),
      wake_(::eventfd(0, EFD_CLOEXEC)),
      on_stop_(std::move(stop), Wake{wake_.get()}) {
  if (!wake_) {
    // Without the eventfd a stop could not end a blocked read, and the
    // owner's join would hang; the input is dropped instead.
    diag(std::string("stoppable input: eventfd failed, reading nothing: ") + quillory_base::sys::errno_text(errno));
    ended_ = true;
  }
}

StoppableInput::int_type StoppableInput::underflow() {
  if (gptr() == egptr() && !refill()) return traits_type::eof();
  return traits_type::to_int_type(*gptr());
}

bool StoppableInput::refill() {
  while (!ended_) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) ended_ = true;
      continue;
    }
    if (fds[1].revents != 0) {
      ended_ = true;  // stop requested
      break;
    }
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n > 0) {
      setg(buf_, buf_, buf_ + n);
      return true;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) ended_ = true;
  }
  return false;
}

}  // namespace quillory_render
