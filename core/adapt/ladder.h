#pragma once

// The ladder of encoding points a stream may run at: sizes and frame rates
// derived from the source, each with the bitrate it needs, from the highest
// bitrate to the lowest. The adaptive bitrate controller steps through it.
//
//   namespace ladder = quillory_core::adapt::ladder;
//   ladder::Ladder l = ladder::build(VCodec::H264, 1920, 1080, 60, /*game=*/false);
//   l[0].label()   // "1080p60", l[0].kbps == 8000
//
// Pure values and functions; any thread. A ladder lives inline (at most
// kMaxPoints points): building and copying one never allocates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/pipeline/types.h"

namespace quillory_core::adapt::ladder {

using pipeline::VCodec;

// One encoding point: a size, a frame rate and the bitrate it needs.
struct Point {
  std::uint32_t width = 0;   // pixels
  std::uint32_t height = 0;  // pixels
  std::uint32_t fps = 0;
  std::uint32_t kbps = 0;

  // The height, "p" and the frame rate: "1080p60" (the width is not shown).
  std::string label() const;

  bool operator==(const Point&) const = default;
};

// Room of a ladder. A source yields at most 8 points (itself and four lower
// heights, two frame rates above 540 lines, one at or below).
inline constexpr std::size_t kMaxPoints = 10;

// Substituted for a source dimension given as 0 (unknown).
inline constexpr std::uint32_t kDefaultWidth = 1920;
inline constexpr std::uint32_t kDefaultHeight = 1080;
inline constexpr std::uint32_t kDefaultFps = 60;
// No point asks for less than this.
inline constexpr std::uint32_t kMinPointKbps = 200;

// An ordered list of at most kMaxPoints points, stored inline.
class Ladder {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Point& operator[](std::size_t i) const { return points_[i]; }
  const Point& back() const { return points_[size_ - 1]; }
  const Point* begin() const { return points_.data(); }
  const Point* end() const { return points_.data() + size_; }

  // Appends `p`; ignored when the ladder is full.
  void push_back(const Point& p) {
    if (size_ < kMaxPoints) points_[size_++] = p;
  }
  // The index of the first point whose kbps is at most `kbps` (compared in
  // single precision), or the last index when none is; 0 for an empty ladder.
  std::size_t first_at_most(float kbps) const;

  bool operator==(const Ladder& o) const;

 private:
  std::array<Point, kMaxPoints> points_{};
  std::size_t size_ = 0;
};

// The ladder of a source of `width` × `height` at `fps` (each 0 for unknown,
// then 1920, 1080, 60) encoded with `codec`. In game mode a source of 50 fps
// or more offers no 30-fps variant above 720 lines. Never empty; sorted by
// kbps from high to low, then by pixel rate, then in the order of creation;
// points equal to the one before are dropped.
Ladder build(VCodec codec, std::uint32_t width, std::uint32_t height, std::uint32_t fps, bool game);

}  // namespace quillory_core::adapt::ladder
