#pragma once

// Operating-system errors as values: the one way errno becomes an error here;
// and the one reader of environment variables as optional values.
//
//   if (::rename(from, to) != 0) return std::unexpected(sys::last_error());
//   log->warn("show socket: no answer error={}", sys::errno_text(errno));
//
// The error codes are of std::system_category, so ec.message() is the
// operating system's text and ec == std::errc::... compares as usual.
// Safe on any thread.

#include <cstdlib>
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

}  // namespace quillory_base::sys
