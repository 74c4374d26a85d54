#pragma once

// Leak-check options for a child program that a test starts.
//
//   cmd.env("LSAN_OPTIONS", quillory_testing::child_lsan_options_report_only());
//
// Mesa's llvmpipe registers the unwind tables of its JIT code with libgcc and
// never frees them, and the fast unwinder cannot walk out of that code, so no
// suppression can name the report. A child that draws through it keeps its
// leak report on stderr, but the report must not change its exit status. The
// test's own options (suppression file and all) are kept in front.
// Without the sanitizer the variable is ignored.

#include <cstdlib>
#include <string>

namespace quillory_testing {

inline std::string child_lsan_options_report_only() {
  const char* own = std::getenv("LSAN_OPTIONS");
  std::string options = own != nullptr && *own != '\0' ? std::string(own) + ":" : std::string();
  return options + "exitcode=0";
}

}  // namespace quillory_testing
