#include "app/shared/dragdrop/x11.h"

#include <string>

#include "app/shared/dragdrop/x11/conn.h"
#include "base/sys/sys.h"
#include "base/text/text.h"

namespace quillory::dragdrop::x11 {

namespace {

std::optional<std::string_view> env_text(const char* name) {
  auto value = quillory_base::sys::env(name);
  if (!value || !quillory_base::text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

bool is_x11(std::optional<std::string_view> session_type, std::optional<std::string_view> wayland_display,
            std::optional<std::string_view> display) {
  if (!display || display->empty()) return false;
  if (session_type) {
    const std::string type = quillory_base::text::ascii_lower(*session_type);
    if (type == "x11") return true;
    if (type == "wayland") return false;
  }
  return !wayland_display || wayland_display->empty();
}

bool x11_session() {
  static const bool OK = [] {
    if (!is_x11(env_text("XDG_SESSION_TYPE"), env_text("WAYLAND_DISPLAY"), env_text("DISPLAY"))) return false;
    return conn::Conn::open() != nullptr;
  }();
  return OK;
}

}  // namespace quillory::dragdrop::x11
