#include "app/host/hosting/cursor_pixels.h"

#include <algorithm>

namespace quillory::host::cursor_pixels {

std::optional<std::vector<std::uint8_t>> rgba(std::uint32_t width, std::uint32_t height,
                                              std::span<const unsigned long> pixels) {
  if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide) return std::nullopt;
  if (pixels.size() != static_cast<std::size_t>(width) * height) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(pixels.size() * 4);
  for (const unsigned long p : pixels) {
    const auto v = static_cast<std::uint32_t>(p & 0xffffffffu);
    const std::uint32_t a = v >> 24;
    auto straight = [a](std::uint32_t c) {
      return static_cast<std::uint8_t>(a == 0 ? c : std::min<std::uint32_t>(255, c * 255 / a));
    };
    out.push_back(straight((v >> 16) & 0xff));
    out.push_back(straight((v >> 8) & 0xff));
    out.push_back(straight(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(a));
  }
  return out;
}

}  // namespace quillory::host::cursor_pixels
