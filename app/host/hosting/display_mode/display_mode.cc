#include "app/host/hosting/display_mode/display_mode.h"

#include <mutex>

namespace quillory::host::display_mode {

void apply_screen_adaptation(const quillory_core::service::wire::StreamReq& request, SharedAdaptState& record) {
  std::lock_guard lock(record.mu);
  AdaptState& s = record.value;
  if (request.window_hwnd || !request.adapt) {
    s.applied = false;
    s.active = false;
    return;
  }
  const auto [width, height] = *request.adapt;
  if (s.active && s.display == request.display_idx && s.width == width && s.height == height) return;
  s = AdaptState{.active = true, .display = request.display_idx, .width = width, .height = height, .applied = false};
}

}  // namespace quillory::host::display_mode
