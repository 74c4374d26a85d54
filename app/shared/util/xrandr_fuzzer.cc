// xrandr's answer and the environment overrides are outside input: read
// anything, and keep the promises of xrandr.h.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/shared/util/xrandr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillory::util;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto s = current_screen_size(bytes); s && (s->width == 0 || s->height == 0)) __builtin_trap();
  if (const auto hz = current_refresh_hz(bytes); hz && *hz < 2) __builtin_trap();
  if (const auto hz = host_hz_override(bytes); hz && (*hz == 0 || parse_u32(bytes) != hz)) __builtin_trap();
  if (rotation_override(bytes) >= 360) __builtin_trap();
  return 0;
}
