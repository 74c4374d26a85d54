#pragma once

// Operating-system errors as values: the one way errno becomes an error here;
// the one reader of environment variables as optional values; reading a
// descriptor to its end with a bound; and the descriptor limit every program
// raises at its start.
//
//   if (::rename(from, to) != 0) return std::unexpected(sys::last_error());
//   log->warn("show socket: no answer error={}", sys::errno_text(errno));
//   auto text = sys::read_to_end(fd, 1 << 20);          // EFBIG past 1 MiB
//   (void)sys::raise_descriptor_limit();  // first in main()
//
// The error codes are of std::system_category, so ec.message() is the
// operating system's text and ec == std::errc::... compares as usual.
// Safe on any thread.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quillory_base::sys {

// The calling thread's errno as an error code. Read it right after the call
// that failed: most calls in between may change errno.
std::error_code last_error();

// `err` (an errno value such as EEXIST) as an error code.
std::error_code os_error(int err);

// The operating system's text for `err` ("No such file or directory"); for an
// unknown value "Unknown error <n>".
std::string errno_text(int err);

// The variable's value; nothing when it is unset. The view stays valid until
// the environment is changed.
inline std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

// The bytes of `fd` from where it stands to its end, read in blocks (a read
// interrupted by a signal is retried). Fails with the read's error, or with
// EFBIG as soon as more than `max` bytes have come: a bound on what a file of
// someone else's can make this process hold. Leaves `fd` open.
std::expected<std::string, std::error_code> read_to_end(int fd, std::size_t max);

// Raises this process's soft limit of open descriptors (RLIMIT_NOFILE) to its
// hard limit. The soft limit a session starts programs with (often 1024) is
// far below what the system grants, and a process that runs out fails in
// every area at once: files, logs, sockets. Call it first in main(); children
// started later inherit the raised limit. Returns the soft limit now in
// force; on a failed getrlimit or setrlimit its error, the limit unchanged.
std::expected<std::uint64_t, std::error_code> raise_descriptor_limit();

}  // namespace quillory_base::sys
