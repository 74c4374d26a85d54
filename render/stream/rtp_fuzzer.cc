// Arbitrary packets through the reorder buffer and the depacketizer, as the
// recorder runs them: what comes out is bounded whatever comes in.
//
// Input: one byte choosing the codec, then packets, each a 16-bit length, a
// byte of arrival time (milliseconds after the previous packet) and its bytes.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "render/stream/rtp.h"

namespace rtp = quillory_render::stream::rtp;
using quillory_render::stream::Codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Codec codec = (data[0] & 1) ? Codec::H265 : Codec::H264;
  constexpr std::size_t kQueue = 512;
  rtp::Reorder<std::vector<std::uint8_t>> reorder(kQueue);
  rtp::Depacketizer depacketizer(codec);
  std::vector<std::vector<std::uint8_t>> ready;
  rtp::Instant now{};
  const auto handle = [&] {
    for (const auto& p : ready) {
      if (auto unit = depacketizer.push(p); unit && unit->data.size() > rtp::kMaxUnitBytes) std::abort();
    }
    ready.clear();
  };
  std::size_t at = 1;
  while (at + 3 <= size) {
    const std::size_t len = std::min<std::size_t>((data[at] << 8) | data[at + 1], size - at - 3);
    now += std::chrono::milliseconds(data[at + 2]);
    at += 3;
    reorder.push_into(std::vector<std::uint8_t>(data + at, data + at + len), now, std::chrono::milliseconds(250),
                      ready);
    if (reorder.queue().size() >= kQueue) std::abort();
    handle();
    at += len;
  }
  reorder.flush(ready);
  handle();
  return 0;
}
