#include "core/agent/picture.h"

#include <cstdlib>

#include "proto/wire.h"

namespace quillory_core::agent::picture {
namespace {

using quillory_proto::wire::get_be16;

bool is_frame_header(std::uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_size(std::span<const std::uint8_t> data) {
  if (data.size() < 6 || data[0] != 0xFF || data[1] != 0xD8) return std::nullopt;
  std::size_t at = 2;
  while (at + 1 < data.size()) {
    if (data[at] != 0xFF) return std::nullopt;
    const std::uint8_t marker = data[at + 1];
    if (marker == 0xFF) {  // a fill byte
      ++at;
      continue;
    }
    if (at + 4 > data.size()) return std::nullopt;
    const std::size_t length = get_be16(&data[at + 2]);
    if (is_frame_header(marker)) {
      if (at + 9 > data.size()) return std::nullopt;
      return std::pair<std::uint32_t, std::uint32_t>{get_be16(&data[at + 7]), get_be16(&data[at + 5])};
    }
    at += length + 2;
    if (at >= data.size() || data.size() - at < 4) return std::nullopt;
  }
  return std::nullopt;
}

bool changed(std::span<const std::uint8_t> before, std::span<const std::uint8_t> now) {
  if (before.empty() || before.size() != now.size()) return true;
  std::size_t differing = 0;
  for (std::size_t i = 0; i < now.size(); ++i)
    differing += std::abs(static_cast<int>(before[i]) - static_cast<int>(now[i])) > kGreyTolerance;
  return differing > now.size() / kChangeShare;
}

}  // namespace quillory_core::agent::picture
