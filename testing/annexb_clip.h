#pragma once

// What the clip makers of testing/ (h264_clip.h, hevc_clip.h) share: an
// ffmpeg command that writes an Annex B stream to a file, and that stream cut
// into access units, each NAL unit behind a 4-byte start code.
//
//   auto units = quillory_testing::annexb_access_units(cmd, file, [](std::uint8_t b) { return (b & 0x1F) == 9; });
//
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

// Runs `cmd`, which writes the stream to `file`, and cuts the stream there:
// a unit opens at the first NAL unit and at each one whose first byte
// `is_delimiter` takes for an access unit delimiter. Empty when the command
// failed.
inline std::vector<std::vector<std::uint8_t>> annexb_access_units(const std::string& cmd,
                                                                 const std::filesystem::path& file,
                                                                 bool (*is_delimiter)(std::uint8_t first_byte)) {
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> stream((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::vector<std::uint8_t>> units;
  const auto nals = quillory_capture::rtp::split_nals(stream);
  for (std::size_t i = 0; i < nals.size(); ++i) {
    const auto nal = nals[i];
    if (is_delimiter(nal[0]) || units.empty()) units.emplace_back();
    units.back().insert(units.back().end(), {0, 0, 0, 1});
    units.back().insert(units.back().end(), nal.begin(), nal.end());
  }
  return units;
}

}  // namespace quillory_testing
