#include "render/stoppable_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quillory_render {

// Whether `fd` is open is asked before the wake's eventfd exists: with
// standard input closed, the eventfd would get descriptor 0 and be read as
// the input.
StoppableInput::StoppableInput(int fd, std::stop_token stop)
    : fd_(fd), ended_(::fcntl(fd, F_GETFD) < 0), stopped_(std::move(stop)) {}

StoppableInput::int_type StoppableInput::underflow() {
  if (gptr() == egptr() && !refill()) return traits_type::eof();
  return traits_type::to_int_type(*gptr());
}

bool StoppableInput::refill() {
  using Woke = quillory_base::proc::WakeFd::Woke;
  while (!ended_) {
    if (stopped_.wait(fd_, -1) != Woke::Ready) {
      ended_ = stopped_.stopped();  // otherwise interrupted: wait again
      continue;
    }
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
