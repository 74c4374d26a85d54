#pragma once

// A small checker of MPEG transport streams, independent of any muxer: whole
// 188-byte packets, each opened by the sync byte 0x47, an adaptation field
// that fits its packet, and per-PID continuity counters that advance by one
// (modulo 16) with every packet that carries a payload.
//
//   quillory_testing::TsShape shape;
//   EXPECT_EQ(quillory_testing::check_transport_stream(bytes, &shape), "");
//   EXPECT_EQ(shape.packets[0x0100], 12u);
//
// Header-only, standard library only (fuzz targets use it too). Thread: any.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>

namespace quillory_testing {

struct TsShape {
  std::map<std::uint16_t, std::size_t> packets;        // per PID
  std::map<std::uint16_t, std::size_t> unit_starts;    // packets with payload_unit_start_indicator, per PID
};

// "" for a good stream, else what is wrong and at which packet.
inline std::string check_transport_stream(std::span<const std::uint8_t> ts, TsShape* shape = nullptr) {
  constexpr std::size_t kPacket = 188;
  if (ts.size() % kPacket != 0) return "the stream is not a whole number of 188-byte packets";
  std::map<std::uint16_t, unsigned> last;
  for (std::size_t i = 0; i * kPacket < ts.size(); ++i) {
    const auto p = ts.subspan(i * kPacket, kPacket);
    const std::string where = " in packet " + std::to_string(i);
    if (p[0] != 0x47) return "no sync byte" + where;
    const auto pid = static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
    const unsigned control = (p[3] >> 4) & 0x3;
    const unsigned counter = p[3] & 0x0F;
    if (control == 0) return "adaptation_field_control 0" + where;
    if (control & 0x2) {
      const std::size_t length = p[4];
      if (length > (control == 0x2 ? 183u : 182u)) return "adaptation field too long" + where;
    }
    if (control & 0x1) {
      const auto prev = last.find(pid);
      if (prev != last.end() && ((prev->second + 1) & 0x0F) != counter) {
        return "continuity counter " + std::to_string(counter) + " after " + std::to_string(prev->second) +
               " on PID " + std::to_string(pid) + where;
      }
      last[pid] = counter;
    }
    if (shape) {
      ++shape->packets[pid];
      if (p[1] & 0x40) ++shape->unit_starts[pid];
    }
  }
  return "";
}

}  // namespace quillory_testing
