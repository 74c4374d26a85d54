#include "app/viewer/play/monitor_state.h"

#include <chrono>

namespace quillory::play {

std::uint64_t mon_now_ms(const quillory_base::rt::Clock& clock) {
  using namespace std::chrono;
  static const quillory_base::rt::Clock::time_point start = clock.now();
  const auto now = clock.now();
  if (now <= start) return 0;
  const auto since = now - start;
  const auto whole = duration_cast<seconds>(since);
  const auto sub = duration_cast<nanoseconds>(since - whole);
  return static_cast<std::uint64_t>(whole.count()) * 1000 + static_cast<std::uint64_t>(sub.count()) / 1'000'000;
}

}  // namespace quillory::play
