#include "core/service/fec/history.h"

#include <algorithm>

namespace quillory_core::service::fec {

PacketHistory::PacketHistory(std::size_t limit) : limit_(limit) {
  index_.reserve(std::min(limit, kMaxReserve));
}

void PacketHistory::push_shared(std::uint16_t seq, PacketBytes bytes) {
  if (!queue_.empty() && queue_.size() >= limit_) {
    const std::uint16_t old = queue_.front().first;
    queue_.pop_front();
    if (auto it = index_.find(old); it != index_.end() && it->second == base_) index_.erase(it);
    ++base_;
  }
  index_[seq] = base_ + queue_.size();
  queue_.emplace_back(seq, bytes.share());
}

const PacketBytes* PacketHistory::find(std::uint16_t seq) const {
  auto it = index_.find(seq);
  if (it == index_.end()) return nullptr;
  const std::uint64_t offset = it->second - base_;
  if (offset >= queue_.size()) return nullptr;
  return &queue_[offset].second;
}

void PacketHistory::clear() {
  base_ += queue_.size();
  queue_.clear();
  index_.clear();
}

}  // namespace quillory_core::service::fec
