#pragma once

// Helpers of the tests of the RTP receive paths: access units in Annex B form.
//
//   EXPECT_EQ(unit.data, test_support::annex_b({sps, pps, idr}));

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace quillory_render::stream::test_support {

// Each of `units` behind a 4-byte start code, in order.
inline std::vector<std::uint8_t> annex_b(std::initializer_list<std::vector<std::uint8_t>> units) {
  std::vector<std::uint8_t> out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

}  // namespace quillory_render::stream::test_support
