#pragma once

// A queue of bytes taken from the front in pieces, kept as the chunks it was
// given: memory follows what is queued (no buffer grown past it, no copy on
// append of an owned chunk), and taking a whole front chunk hands it over.
// Thread-safety: one owner.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <utility>
#include <vector>

namespace quillory_core::rstream::internal {

class ByteQueue {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    chunks_.emplace_back(bytes.begin(), bytes.end());
    size_ += bytes.size();
  }
  void append(std::vector<std::uint8_t>&& bytes) {
    if (bytes.empty()) return;
    size_ += bytes.size();
    chunks_.push_back(std::move(bytes));
  }

  // The first min(n, size()) bytes, removed.
  std::vector<std::uint8_t> take(std::size_t n) {
    n = std::min(n, size_);
    if (n == 0) return {};
    size_ -= n;
    if (head_ == 0 && chunks_.front().size() == n) {
      std::vector<std::uint8_t> out = std::move(chunks_.front());
      chunks_.pop_front();
      return out;
    }
    std::vector<std::uint8_t> out;
    out.reserve(n);
    while (out.size() < n) {
      const std::vector<std::uint8_t>& front = chunks_.front();
      const std::size_t part = std::min(n - out.size(), front.size() - head_);
      out.insert(out.end(), front.begin() + static_cast<std::ptrdiff_t>(head_),
                 front.begin() + static_cast<std::ptrdiff_t>(head_ + part));
      head_ += part;
      if (head_ == front.size()) {
        chunks_.pop_front();
        head_ = 0;
      }
    }
    return out;
  }
  std::vector<std::uint8_t> take_all() { return take(size_); }

 private:
  std::deque<std::vector<std::uint8_t>> chunks_;
  std::size_t head_ = 0;  // bytes of the front chunk already taken
  std::size_t size_ = 0;
};

}  // namespace quillory_core::rstream::internal
