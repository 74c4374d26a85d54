#pragma once

// Readers of the text that `xrandr` (no arguments) prints and of the two
// display overrides from the environment. Pure functions of their input, so
// fixtures and the fuzzer drive them directly; display.h runs the program and
// reads the environment.
//
//   util::current_screen_size("Screen 0: minimum 8 x 8, current 1920 x 1080, …")  // {1920, 1080}
//   util::current_refresh_hz("   1920x1080     59.94*+  50.00")                    // 60
//   util::host_hz_override("144")                                               // 144
//   util::rotation_override("450")                                              // 90
//
// All functions take any bytes and are safe on any thread.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillory::util {

struct DisplaySize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const DisplaySize&) const = default;
};

// The screen's current size: the first two runs of ASCII digits after the
// first "current" (and before a second one, if any). Nothing when there is
// no "current", fewer than two runs, a run too large for 32 bits, or a width
// or height of 0.
std::optional<DisplaySize> current_screen_size(std::string_view xrandr_output);

// The refresh rate of the current mode: the first white-space separated token
// (Unicode White_Space; an invalid UTF-8 sequence is not a separator) that
// ends in "*" or "*+" and whose rest is a decimal floating-point number,
// rounded half away from zero and clamped to 0..4294967295, that comes to 2
// or more. Nothing when no token qualifies (Xvfb's "0.00*" does not).
std::optional<std::uint32_t> current_refresh_hz(std::string_view xrandr_output);

// A decimal unsigned 32-bit number with an optional leading "+"; nothing for
// any other character (white space and "-" included), an empty text or a
// value past 4294967295.
std::optional<std::uint32_t> parse_u32(std::string_view text);

// The refresh rate QUILLORY_HOST_HZ forces: its value as parse_u32 when that
// is above 0, else nothing (the caller asks xrandr). Unset is nothing.
std::optional<std::uint32_t> host_hz_override(std::optional<std::string_view> value);

// The rotation QUILLORY_HOST_ROTATE gives, in degrees 0..359: its value as
// parse_u32 modulo 360; 0 when unset or not such a number (a negative value,
// a word, an overflow).
std::uint32_t rotation_override(std::optional<std::string_view> value);

}  // namespace quillory::util
