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
// The queue is a ring of `limit` entries and the index an open-addressing
// table sized for them, both reserved up front (for limits up to
// kMaxReserve), so a full history takes and evicts packets without
// allocating.
//
// Not thread-safe: owned by one task (the viewer's session loop).

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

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

  std::size_t size() const { return ring_.size(); }
  std::size_t limit() const { return limit_; }

  // Calls fn(seq, bytes) for every entry, oldest first.
  template <class F>
  void for_each(F&& fn) const {
    const std::size_t n = ring_.size();
    for (std::size_t i = 0, at = head_; i < n; ++i, at = at + 1 == n ? 0 : at + 1) fn(ring_[at].seq, ring_[at].bytes);
  }

 private:
  struct Entry {
    std::uint16_t seq = 0;
    PacketBytes bytes;
  };
  // One cell of the index: a sequence number and the absolute position of
  // its newest entry.
  struct Cell {
    std::uint64_t position = 0;
    std::uint16_t seq = 0;
    bool used = false;
  };

  // The ring slot of absolute position `position` (which must be held).
  std::size_t slot_of(std::uint64_t position) const {
    const std::size_t at = head_ + static_cast<std::size_t>(position - base_);
    return at >= ring_.size() ? at - ring_.size() : at;
  }
  std::size_t home(std::uint16_t seq) const;
  // The cell holding `seq`, or the free cell where it would go.
  std::size_t probe(std::uint16_t seq) const;
  void erase_cell(std::size_t at);
  void grow_index();

  // Entries oldest first from head_, wrapping; it holds at most limit_
  // entries and head_ stays 0 until it is full.
  std::vector<Entry> ring_;
  std::size_t head_ = 0;
  std::vector<Cell> index_;  // a power of two in size, at most half used
  std::size_t index_used_ = 0;
  unsigned index_bits_ = 0;
  std::uint64_t base_ = 0;  // absolute position of the oldest entry
  std::size_t limit_;
};

}  // namespace quillory_core::service::fec
