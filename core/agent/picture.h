#pragma once

// What the agent's screenshot reads of its pictures: the pixel size of a
// JPEG from its frame header, and whether the screen changed between two
// grey thumbnails.
//
//   auto size = picture::jpeg_size(grab.jpeg);               // none: not a JPEG
//   bool moved = picture::changed(view.baseline, grab.thumbnail);
//
// Pure functions over outside bytes; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace quillory_core::agent::picture {

// Grey values further apart than this differ; a thumbnail changed when more
// than one position in kChangeShare differs (11 of 64 × 36).
inline constexpr int kGreyTolerance = 20;
inline constexpr std::size_t kChangeShare = 200;

// (width, height) from the first frame header (SOF markers but DHT, JPG and
// DAC) of a JPEG. None for data under 6 bytes, without the start marker, a
// byte other than 0xFF where a marker belongs, or a segment that runs out.
std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_size(std::span<const std::uint8_t> data);

// Whether `now` differs from `before`: true for an empty `before` or one of
// another length; else when more than size ÷ kChangeShare positions differ
// by more than kGreyTolerance.
bool changed(std::span<const std::uint8_t> before, std::span<const std::uint8_t> now);

}  // namespace quillory_core::agent::picture
