#pragma once

// The `ffmpeg` argument lists of the host's encodes, built from one plan:
// capture input, hardware device, filters, encoder, rate control, key frames
// and intra refresh, profile and pixel format, RTP output. Pure text: nothing
// here starts a program.
//
//   pipeline::StreamPlan plan{...};
//   std::vector<std::string> args = pipeline::encode_args(plan);
//   auto test = pipeline::probe_command(HwEncoder::Vaapi, VCodec::H264, "/dev/dri/renderD128");

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pipeline/types.h"

namespace quillory_core::pipeline {

using Args = std::vector<std::string>;

struct CommandLine {
  std::string program;  // always "ffmpeg"; callers use their own path
  Args args;
};

CommandLine encode_command(const StreamPlan& plan);
// encode_command's arguments, with the extra input and scaling options an
// AvFoundation capture needs.
Args encode_args(const StreamPlan& plan);
// The hardware-device arguments for `encoder` (capture none = a test encode).
void append_device(Args& args, HwEncoder encoder, std::optional<CaptureMethod> capture,
                   std::string_view vaapi_device);
// The one-frame test encode; none when the encoder has no name for the codec.
std::optional<CommandLine> probe_command(HwEncoder encoder, VCodec codec, std::string_view vaapi_device);
// A crop of the full frame (fractions) ahead of `tail`, or `tail` alone for
// the whole frame.
std::string grab_filters(double x, double y, double w, double h, std::string_view tail);

struct LinuxDisplay {
  std::string name;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool primary = false;
  bool operator==(const LinuxDisplay&) const = default;
};

// Lines of xrandr's answer looked at: it prints one line per output and one
// per mode, a few hundred on a machine with many screens.
inline constexpr std::size_t kMaxXrandrLines = 4096;

// The connected X11 outputs from `xrandr --query`, primary first; empty under
// Wayland or when xrandr cannot run. Only the first kMaxXrandrLines lines are
// looked at (each cut as base/proc's LineReader cuts); the rest is read to its
// end and dropped, with a warning that counts the lines dropped.
std::vector<LinuxDisplay> linux_displays();
// The parsing step of linux_displays, for xrandr's text.
std::vector<LinuxDisplay> parse_xrandr(std::string_view text);

}  // namespace quillory_core::pipeline
