#pragma once

// A short HEVC clip from ffmpeg's test sources, cut into access units (each
// NAL unit behind a 4-byte start code, a unit opened by its access unit
// delimiter), the HEVC twin of testing/h264_clip.h.
//
//   auto units = quillory_testing::hevc_access_units(dir / "clip.hevc", "testsrc2=size=320x240:rate=30", 30);
//
// Every key frame carries its VPS, SPS and PPS. Empty when ffmpeg failed.
// Thread: any.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capture/rtp.h"

namespace quillory_testing {

inline std::vector<std::vector<std::uint8_t>> hevc_access_units(const std::filesystem::path& file,
                                                               const std::string& source, int frames,
                                                               const std::string& x265_params = "") {
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -f lavfi -i " + source + " -frames:v " +
                          std::to_string(frames) + " -c:v libx265 -bf 0 -g 10 -x265-params log-level=error:aud=1:" +
                          "repeat-headers=1" + (x265_params.empty() ? "" : ":" + x265_params) + " -f hevc '" +
                          file.string() + "' </dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> stream((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::vector<std::uint8_t>> units;
  const auto nals = quillory_capture::rtp::split_nals(stream);
  constexpr std::uint8_t kAud = 35;
  for (std::size_t i = 0; i < nals.size(); ++i) {
    const auto nal = nals[i];
    if (((nal[0] >> 1) & 0x3F) == kAud || units.empty()) units.emplace_back();
    units.back().insert(units.back().end(), {0, 0, 0, 1});
    units.back().insert(units.back().end(), nal.begin(), nal.end());
  }
  return units;
}

}  // namespace quillory_testing
