#include "core/capture/session.h"

#include <cstdlib>
#include <string_view>

#include "base/text/text.h"

namespace quillory_core::capture {

bool is_wayland() {
  if (const char* type = std::getenv("XDG_SESSION_TYPE"); type != nullptr) {
    const std::string_view t(type);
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
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return display != nullptr && *display != '\0' && quillory_base::text::is_valid_utf8(display);
}

}  // namespace quillory_core::capture
