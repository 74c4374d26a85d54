#include "app/shared/files/ack.h"

#include <limits>

namespace quillory::files {

std::vector<std::uint32_t> missing_between(const std::map<std::uint32_t, DiskChunk>& held, std::uint32_t from,
                                           std::uint64_t until, std::size_t cap) {
  std::vector<std::uint32_t> out;
  std::uint64_t at = from;  // the first index not known to be held
  // Each gap before a held index, then the one after the last.
  auto fill_to = [&](std::uint64_t end) {
    end = std::min(end, until);
    while (at < end && out.size() < cap) out.push_back(static_cast<std::uint32_t>(at++));
  };
  for (auto it = held.lower_bound(from); it != held.end() && at < until && out.size() < cap; ++it) {
    fill_to(it->first);
    at = std::uint64_t{it->first} + 1;
  }
  fill_to(until);
  return out;
}

quillory_core::service::wire::data::FileAck Acker::ack(std::uint32_t id,
                                                       const std::map<std::uint32_t, DiskChunk>& held,
                                                       quillory_base::rt::Clock::time_point now) {
  last_ = now;
  // The contiguous run from `next`, walked entry by entry.
  for (auto it = held.find(next_); it != held.end() && it->first == next_; ++it) {
    if (next_ == std::numeric_limits<std::uint32_t>::max()) break;
    ++next_;
  }
  const std::uint32_t high = held.empty() ? 0 : held.rbegin()->first;
  return {.id = id,
          .got = static_cast<std::uint32_t>(held.size()),
          .high = high,
          .missing = missing_between(held, next_, high, kAckMissing)};
}

}  // namespace quillory::files
