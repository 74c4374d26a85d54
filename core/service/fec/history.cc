#include "core/service/fec/history.h"

#include <algorithm>

namespace quillory_core::service::fec {
namespace {

// Every sequence number fits an index of 2^17 cells at half use.
constexpr unsigned kMaxIndexBits = 17;

unsigned index_bits_for(std::size_t entries) {
  unsigned bits = 4;
  while (bits < kMaxIndexBits && (std::size_t{1} << bits) < 2 * entries) ++bits;
  return bits;
}

}  // namespace

PacketHistory::PacketHistory(std::size_t limit) : limit_(limit) {
  const std::size_t reserve = std::max<std::size_t>(std::min(limit, kMaxReserve), 1);
  ring_.reserve(reserve);
  index_bits_ = index_bits_for(reserve);
  index_.resize(std::size_t{1} << index_bits_);
}

std::size_t PacketHistory::home(std::uint16_t seq) const {
  // Multiplicative hashing spreads runs and strides of numbers alike.
  return static_cast<std::size_t>((std::uint32_t{seq} * 0x9E3779B1u) >> (32 - index_bits_));
}

std::size_t PacketHistory::probe(std::uint16_t seq) const {
  const std::size_t mask = index_.size() - 1;
  std::size_t at = home(seq);
  while (index_[at].used && index_[at].seq != seq) at = (at + 1) & mask;
  return at;
}

void PacketHistory::erase_cell(std::size_t at) {
  // Backward-shift deletion: later cells of the probe run move up so that
  // every remaining number stays reachable from its home cell.
  const std::size_t mask = index_.size() - 1;
  for (std::size_t next = (at + 1) & mask; index_[next].used; next = (next + 1) & mask) {
    const std::size_t want = home(index_[next].seq);
    // `next` may fill the hole at `at` when its home is not in (at, next].
    const bool stays = at <= next ? (at < want && want <= next) : (at < want || want <= next);
    if (!stays) {
      index_[at] = index_[next];
      at = next;
    }
  }
  index_[at] = Cell{};
  --index_used_;
}

void PacketHistory::grow_index() {
  std::vector<Cell> old = std::move(index_);
  ++index_bits_;
  index_.assign(std::size_t{1} << index_bits_, Cell{});
  for (const Cell& c : old) {
    if (c.used) index_[probe(c.seq)] = c;
  }
}

void PacketHistory::push_shared(std::uint16_t seq, PacketBytes bytes) {
  const std::uint64_t position = base_ + ring_.size();
  if (!ring_.empty() && ring_.size() >= limit_) {
    // Full: the new entry takes the oldest one's slot.
    Entry& oldest = ring_[head_];
    const std::size_t cell = probe(oldest.seq);
    if (index_[cell].used && index_[cell].position == base_) erase_cell(cell);
    oldest.seq = seq;
    oldest.bytes = bytes.share();
    head_ = head_ + 1 == ring_.size() ? 0 : head_ + 1;
    ++base_;
  } else {
    ring_.push_back(Entry{seq, bytes.share()});
  }
  std::size_t cell = probe(seq);
  if (!index_[cell].used) {
    if (2 * (index_used_ + 1) > index_.size() && index_bits_ < kMaxIndexBits) {
      grow_index();
      cell = probe(seq);
    }
    ++index_used_;
  }
  index_[cell] = Cell{position, seq, true};
}

const PacketBytes* PacketHistory::find(std::uint16_t seq) const {
  const Cell& c = index_[probe(seq)];
  if (!c.used || c.position < base_ || c.position - base_ >= ring_.size()) return nullptr;
  return &ring_[slot_of(c.position)].bytes;
}

void PacketHistory::clear() {
  base_ += ring_.size();
  ring_.clear();
  head_ = 0;
  std::fill(index_.begin(), index_.end(), Cell{});
  index_used_ = 0;
}

}  // namespace quillory_core::service::fec
