#include "app/lifecycle/process_flags.h"

namespace quillory::lifecycle {

std::atomic<bool>& focused_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& kiosk_engage_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& render_focused_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace quillory::lifecycle
