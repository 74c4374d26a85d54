// Arbitrary access units and Opus packets through one file's multiplexer:
// whatever goes in, the output is whole 188-byte packets with per-PID
// continuity counters that advance modulo 16.
//
// Input: a byte of flags (audio track, HEVC), then items, each a byte of kind
// (bit 0: audio, bit 1: key), a 16-bit length and its bytes; stream times grow
// by the kind byte's upper bits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/shared/recording/ts.h"
#include "proto/wire.h"
#include "testing/mpegts_check.h"

namespace ts = quillory::recording::ts;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ts::TsMux mux((data[0] & 1) != 0, (data[0] & 2) ? ts::kStreamTypeHevc : ts::kStreamTypeH264);
  ts::Buffer out;
  mux.tables(out);
  std::uint64_t time = 90'000;
  std::size_t at = 1;
  while (at + 3 <= size) {
    const std::uint8_t kind = data[at];
    const std::size_t len =
        std::min<std::size_t>(quillory_proto::wire::get_be16(data + at + 1), size - at - 3);
    const std::span<const std::uint8_t> item(data + at + 3, len);
    time += kind >> 2;
    if (kind & 1) {
      mux.audio(out, time, item);
    } else {
      mux.video(out, time, (kind & 2) != 0, item);
    }
    at += 3 + len;
  }
  if (!quillory_testing::check_transport_stream(out).empty()) std::abort();
  return 0;
}
