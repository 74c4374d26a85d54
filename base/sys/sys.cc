#include "base/sys/sys.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace quillory_base::sys {

std::error_code last_error() { return os_error(errno); }

std::error_code os_error(int err) { return {err, std::system_category()}; }

std::string errno_text(int err) { return std::system_category().message(err); }

std::expected<std::string, std::error_code> read_to_end(int fd, std::size_t max) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max) return std::unexpected(os_error(EFBIG));
  }
}

std::expected<std::uint64_t, std::error_code> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(last_error());
  if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(last_error());
  return limit.rlim_cur;
}

}  // namespace quillory_base::sys
