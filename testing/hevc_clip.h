#pragma once

// A short HEVC clip from ffmpeg's test sources, cut into access units (each
// NAL unit behind a 4-byte start code, a unit opened by its access unit
// delimiter), the HEVC twin of testing/h264_clip.h.
//
//   auto units = quillory_testing::hevc_access_units(dir / "clip.hevc", "testsrc2=size=320x240:rate=30", 30);
//
// Every key frame carries its VPS, SPS and PPS. Empty when ffmpeg failed.
// Thread: any.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/annexb_clip.h"

namespace quillory_testing {

inline std::vector<std::vector<std::uint8_t>> hevc_access_units(const std::filesystem::path& file,
                                                               const std::string& source, int frames,
                                                               const std::string& x265_params = "") {
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -f lavfi -i " + source + " -frames:v " +
                          std::to_string(frames) + " -c:v libx265 -bf 0 -g 10 -x265-params log-level=error:aud=1:" +
                          "repeat-headers=1" + (x265_params.empty() ? "" : ":" + x265_params) + " -f hevc '" +
                          file.string() + "' </dev/null";
  constexpr std::uint8_t kAud = 35;
  return annexb_access_units(cmd, file, [](std::uint8_t b) { return ((b >> 1) & 0x3F) == kAud; });
}

}  // namespace quillory_testing
