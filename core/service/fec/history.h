#pragma once

// The viewer's short memory of recently received and rebuilt video packets,
// keyed by their 16-bit RTP sequence number: a bounded queue in arrival order
// with an index from sequence number to the newest entry carrying it. The two
// parity decoders read the members of a group from it and add what they
// rebuild.
//
//   fec::PacketHistory h(512);
//   h.push_shared(seq, packet.share());
//   if (const auto* p = h.find(seq)) use(p->data());
//
// Not thread-safe: owned by one task (the viewer's session loop).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

#include "core/media_packet/media_packet.h"

namespace quillory_core::service::fec {

using media_packet::PacketBytes;

class PacketHistory {
 public:
  // Entries reserved up front at most; larger histories grow as they fill.
  static constexpr std::size_t kMaxReserve = 4096;

  explicit PacketHistory(std::size_t limit);

  // Adds `bytes` as the newest entry, evicting the oldest when `limit` are
  // held. The history keeps a share of the bytes, never a copy.
  void push_shared(std::uint16_t seq, PacketBytes bytes);

  // The newest packet with `seq`, or nullptr when none is held. The pointer
  // is valid until the next push or clear.
  const PacketBytes* find(std::uint16_t seq) const;

  void clear();

  std::size_t size() const { return queue_.size(); }
  std::size_t limit() const { return limit_; }

  // Calls fn(seq, bytes) for every entry, oldest first.
  template <class F>
  void for_each(F&& fn) const {
    for (const auto& [seq, bytes] : queue_) fn(seq, bytes);
  }

 private:
  std::deque<std::pair<std::uint16_t, PacketBytes>> queue_;
  std::unordered_map<std::uint16_t, std::uint64_t> index_;  // seq -> absolute position of its newest entry
  std::uint64_t base_ = 0;                                  // absolute position of the front entry
  std::size_t limit_;
};

}  // namespace quillory_core::service::fec
