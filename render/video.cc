#include "render/video.h"

#include <limits>


namespace quillory_render::video {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

void request_reopen(RendererState& state, std::string sdp_path, std::uint64_t now_ms) {
  state.REOPEN_SDP.set(std::move(sdp_path));
  state.REOPEN = true;
  state.SWITCHING = true;
  state.SWITCH_DEADLINE_MS = saturating_add(now_ms, kSwitchDeadlineMs);
}

void hold_for_ms(RendererState& state, std::uint64_t ms, std::uint64_t now_ms) {
  const std::uint64_t until = state.HOLD_UNTIL_MS.load();
  if (until != 0 && until >= now_ms) return;
  state.HOLD_UNTIL_MS = saturating_add(now_ms, ms == 0 ? 1 : ms);
}

}  // namespace quillory_render::video
