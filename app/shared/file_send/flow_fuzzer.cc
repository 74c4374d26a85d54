// Random acknowledgements, sends and waits against one Flow: the pacing rate
// stays in its bounds, new chunks go out in order and never past the count,
// and no decision waits a negative time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/shared/file_send/flow.h"
#include "testing/fuzz_input.h"

namespace {

namespace fs = quillory::file_send;

using Input = quillory_testing::FuzzInput;
using quillory_testing::fuzz_check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  const std::uint32_t chunks = in.u32() % 100'000;
  fs::TimePoint now{std::chrono::hours(1)};
  fs::Flow flow(chunks, now);
  std::uint32_t next_new = 0;
  while (!in.empty()) {
    switch (in.byte() % 3) {
      case 0: {
        auto d = flow.next(now);
        if (auto* s = std::get_if<fs::Send>(&d)) {
          if (!s->resend) {
            fuzz_check(s->index == next_new && next_new < chunks);
            ++next_new;
          }
          flow.sent(s->index, s->resend, now);
        } else {
          fuzz_check(std::get<fs::Wait>(d).duration.count() >= 0);
        }
        break;
      }
      case 1: {
        fs::Ack ack;
        ack.got = in.u32();
        ack.high = in.u32();
        const std::size_t listed = in.byte();
        for (std::size_t i = 0; i < listed && !in.empty(); ++i) ack.missing.push_back(in.u32() % (next_new + 2));
        flow.on_ack(ack, now);
        break;
      }
      case 2:
        now += std::chrono::microseconds(std::uint64_t{in.u32()} % 5'000'000);
        break;
    }
    fuzz_check(flow.pacing_rate() >= fs::Flow::kMinRate && flow.pacing_rate() <= fs::Flow::kMaxRate);
  }
  return 0;
}
