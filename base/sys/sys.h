#pragma once

// Operating-system errors as values: the one way errno becomes an error here.
//
//   if (::rename(from, to) != 0) return std::unexpected(sys::last_error());
//   log->warn("show socket: no answer error={}", sys::errno_text(errno));
//
// The error codes are of std::system_category, so ec.message() is the
// operating system's text and ec == std::errc::... compares as usual.
// Safe on any thread.

#include <string>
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

}  // namespace quillory_base::sys
