#pragma once

// XFixes cursor pixels to straight RGBA: the server hands 32-bit ARGB with
// premultiplied alpha, one per `unsigned long` (only the low 32 bits count).
//
//   auto rgba = cursor_pixels::rgba(img->width, img->height, {img->pixels, n});
//
// Pure; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillory::host::cursor_pixels {

inline constexpr std::uint32_t kMaxSide = 256;

// R, G, B, A per pixel, rows in source order; a colour byte c of a pixel with
// alpha A != 0 becomes min(255, c × 255 / A) (rounded down), with A = 0 it is
// kept. None unless both sides are 1 to kMaxSide and there are exactly
// width × height pixels.
std::optional<std::vector<std::uint8_t>> rgba(std::uint32_t width, std::uint32_t height,
                                              std::span<const unsigned long> pixels);

}  // namespace quillory::host::cursor_pixels
