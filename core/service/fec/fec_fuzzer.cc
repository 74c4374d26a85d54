// Drives the viewer's loss recovery with arbitrary media: each record of the
// input is a video packet, an XOR or Reed-Solomon parity packet (outside
// input from the host) or a sweep. Nothing may crash, every rebuilt packet
// must be a possible RTP packet, and the repaired counter must follow the
// deliveries.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/rt/clock.h"
#include "core/service/fec/recovery.h"
#include "proto/wire.h"

namespace fec = quillory_core::service::fec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillory_base::rt::ManualClock clock;
  fec::VideoReceiveRecovery rec;
  std::uint32_t delivered = 0;
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t op = data[at] % 4;
    const std::size_t len = std::size_t{quillory_proto::wire::get_be16(&data[at + 1])} % 1600;
    at += 3;
    const std::span<const std::uint8_t> body(data + at, std::min(len, size - at));
    at += body.size();
    clock.advance(std::chrono::milliseconds(1));
    switch (op) {
      case 0: {
        if (body.size() < 4) break;
        const auto seq = quillory_proto::wire::get_be16(&body[2]);
        rec.remember_native(seq, fec::PacketBytes(std::vector<std::uint8_t>(body.begin(), body.end())));
        (void)rec.observe_native_with_clock(seq, true, clock);
        break;
      }
      case 1:
      case 2: {
        auto [repairs, ratio] = rec.prepare_parity(op == 2, body);
        if (!(ratio >= 0.0f && ratio <= 1.0f)) std::abort();
        while (auto r = repairs.next()) {
          if (r->bytes.size() == 0 || r->bytes.size() > 1500) std::abort();
          if (op == 2 && r->bytes.size() < 12) std::abort();
          rec.complete_fec(r->seq);
          ++delivered;
        }
        break;
      }
      default:
        (void)rec.sweep_with_age(std::chrono::milliseconds(500), std::chrono::milliseconds(50), true,
                                 [&](const auto& m) { return clock.now() - m.since; });
    }
  }
  if (rec.repaired() != delivered) std::abort();
  return 0;
}
