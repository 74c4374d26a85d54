#include "core/rstream/clock.h"

#include <chrono>

namespace quillory_core::rstream {

std::uint64_t now_ms(const quillory_base::rt::Clock& clock) {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  return since > 0 ? static_cast<std::uint64_t>(since) : 0;
}

quillory_base::rt::Clock::time_point at_ms(std::uint64_t ms) {
  return quillory_base::rt::Clock::time_point(std::chrono::milliseconds(ms));
}

}  // namespace quillory_core::rstream
