#pragma once

// A short H.264 clip from ffmpeg's test sources, cut into access units (each
// NAL unit behind a 4-byte start code, a unit opened by its access unit
// delimiter), for tests that packetize and send it themselves.
//
//   auto units = quillory_testing::h264_access_units(dir / "clip.h264", "testsrc2=size=320x240:rate=30", 30);
//   auto fast = quillory_testing::h264_access_units(file, source, 20, "-preset ultrafast -tune zerolatency");
//
// Empty when ffmpeg failed. Thread: any.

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

inline std::vector<std::vector<std::uint8_t>> h264_access_units(const std::filesystem::path& file,
                                                               const std::string& source, int frames,
                                                               const std::string& x264_args = "") {
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -f lavfi -i " + source + " -frames:v " +
                          std::to_string(frames) + " -c:v libx264 " + x264_args +
                          " -bf 0 -g 10 -x264-params aud=1 -f h264 '" + file.string() + "' </dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> stream((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::vector<std::uint8_t>> units;
  const auto nals = quillory_capture::rtp::split_nals(stream);
  for (std::size_t i = 0; i < nals.size(); ++i) {
    const auto nal = nals[i];
    if ((nal[0] & 0x1F) == 9 || units.empty()) units.emplace_back();
    units.back().insert(units.back().end(), {0, 0, 0, 1});
    units.back().insert(units.back().end(), nal.begin(), nal.end());
  }
  return units;
}

}  // namespace quillory_testing
