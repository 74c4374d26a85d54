#include "core/capture/session.h"

#include <string_view>

#include "base/sys/sys.h"
#include "base/text/text.h"

namespace quillory_core::capture {

bool is_wayland() {
  if (const auto type = quillory_base::sys::env("XDG_SESSION_TYPE")) {
    const std::string_view t = *type;
    if (t.size() == 7 && quillory_base::text::is_valid_utf8(t)) {
      constexpr std::string_view kWayland = "wayland";
      bool same = true;
      for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i] >= 'A' && t[i] <= 'Z' ? static_cast<char>(t[i] - 'A' + 'a') : t[i];
        same = same && c == kWayland[i];
      }
      if (same) return true;
    }
  }
  const auto display = quillory_base::sys::env("WAYLAND_DISPLAY");
  return display && !display->empty() && quillory_base::text::is_valid_utf8(*display);
}

}  // namespace quillory_core::capture
