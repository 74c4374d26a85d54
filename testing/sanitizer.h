#pragma once

// Sanitizer options for a child program that a test starts.
//
//   cmd.env("LSAN_OPTIONS", quillory_testing::child_lsan_options_report_only());
//   cmd.env("ASAN_OPTIONS", quillory_testing::child_asan_options_without_quarantine());
//
// Mesa's llvmpipe registers the unwind tables of its JIT code with libgcc and
// never frees them, and the fast unwinder cannot walk out of that code, so no
// suppression can name the report. A child that draws through it keeps its
// leak report on stderr, but the report must not change its exit status. The
// test's own options (suppression file and all) are kept in front.
// Without the sanitizer the variable is ignored.

#include <cstdlib>
#include <string>

#include "base/sys/sys.h"

namespace quillory_testing {

// Whether this program (and so the app it tests, built alongside) runs under
// AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif
#else
inline constexpr bool kAddressSanitized = false;
#endif

inline std::string child_lsan_options_report_only() {
  const auto own = quillory_base::sys::env("LSAN_OPTIONS");
  std::string options = own && !own->empty() ? std::string(*own) + ":" : std::string();
  return options + "exitcode=0";
}

// Address-sanitizer options for a child whose resident memory a test
// measures: freed memory is reused at once instead of being held in the
// quarantine, which otherwise grows the figure with every allocation. The
// test's own options are kept in front. Without the sanitizer the variable
// is ignored.
inline std::string child_asan_options_without_quarantine() {
  const auto own = quillory_base::sys::env("ASAN_OPTIONS");
  std::string options = own && !own->empty() ? std::string(*own) + ":" : std::string();
  return options + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
}

}  // namespace quillory_testing
