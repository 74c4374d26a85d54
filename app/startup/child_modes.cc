#include "app/startup/child_modes.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quillory::startup {

bool privacy_guard_child() {
  if (std::getenv(kPrivacyGuardEnv) == nullptr) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  return true;
}

}  // namespace quillory::startup
