#pragma once

// The host's memory of the video packets it has sent, to answer the viewer's
// NACK lists: a fixed-capacity ring of (RTP sequence number, packet) in the
// order they were sent, oldest first.
//
//   retransmit::RetransmitHistory<PacketBytes> history(1024);
//   send(history.remember_owned(seq, std::move(pkt)));
//   for (const auto& [seq, pkt] : history.requested(nack.seqs)) resend(pkt);
//
// Not thread-safe: owned by one forwarder task.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <ranges>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quillory_core::service::media::retransmit {

template <class P>
class RetransmitHistory {
 public:
  using Entry = std::pair<std::uint16_t, P>;

  // Keeps `capacity` entries (0 counts as 1), with the request set already
  // sized for that many numbers.
  explicit RetransmitHistory(std::size_t capacity) : RetransmitHistory(capacity, true) {}
  // The same, with the request set left empty until the first request.
  static RetransmitHistory new_lazy(std::size_t capacity) { return RetransmitHistory(capacity, false); }

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return size_; }

  // Stores (seq, packet) as the newest entry, evicting the oldest when full
  // (its packet goes with it). Numbers already stored are not looked for.
  // Returns the stored packet, valid until the entry is evicted.
  const P& remember_owned(std::uint16_t seq, P packet) {
    const std::size_t slot = (head_ + size_) % capacity_;
    if (size_ == capacity_) {
      ring_[head_] = Entry(seq, std::move(packet));
      const std::size_t stored = head_;
      head_ = (head_ + 1) % capacity_;
      return ring_[stored].second;
    }
    if (slot < ring_.size()) {
      ring_[slot] = Entry(seq, std::move(packet));
    } else {
      ring_.emplace_back(seq, std::move(packet));
    }
    ++size_;
    return ring_[slot].second;
  }

  // The packet stored under `seq` when it sits where a run of consecutive
  // numbers ending at the newest entry puts it (as packets sent in order
  // do); nullptr otherwise. Constant time: one look, no search.
  const P* recent(std::uint16_t seq) const {
    if (size_ == 0) return nullptr;
    const Entry& newest = at(size_ - 1);
    const std::size_t back = static_cast<std::uint16_t>(newest.first - seq);
    if (back >= size_) return nullptr;
    const Entry& e = at(size_ - 1 - back);
    return e.first == seq ? &e.second : nullptr;
  }

  class Requested;

  // The stored entries whose number is in `seqs`, oldest first, each once.
  // At most `capacity` distinct numbers of the list are taken; numbers not
  // (or no longer) stored yield nothing. The range is valid until the next
  // call on this history.
  template <std::ranges::input_range R>
  Requested requested(R&& seqs) {
    wanted_.clear();
    const std::size_t hint = [&] {
      if constexpr (std::ranges::sized_range<R>) return std::min<std::size_t>(std::ranges::size(seqs), capacity_);
      return capacity_;
    }();
    wanted_.reserve(hint);
    for (auto s : seqs) {
      if (wanted_.size() >= capacity_) break;
      wanted_.insert(static_cast<std::uint16_t>(s));
    }
    return Requested(this);
  }

  class Requested {
   public:
    class iterator {
     public:
      using value_type = Entry;
      using difference_type = std::ptrdiff_t;
      iterator() = default;
      const Entry& operator*() const { return h_->at(i_); }
      const Entry* operator->() const { return &h_->at(i_); }
      iterator& operator++() {
        ++i_;
        skip();
        return *this;
      }
      iterator operator++(int) {
        iterator old = *this;
        ++*this;
        return old;
      }
      bool operator==(const iterator& o) const { return i_ == o.i_; }

     private:
      friend class Requested;
      iterator(const RetransmitHistory* h, std::size_t i) : h_(h), i_(i) { skip(); }
      void skip() {
        while (i_ < h_->size_ && !h_->wanted_.contains(h_->at(i_).first)) ++i_;
      }
      const RetransmitHistory* h_ = nullptr;
      std::size_t i_ = 0;
    };
    iterator begin() const { return iterator(h_, 0); }
    iterator end() const { return iterator(h_, h_->size_); }

   private:
    friend class RetransmitHistory;
    explicit Requested(const RetransmitHistory* h) : h_(h) {}
    const RetransmitHistory* h_;
  };

 private:
  RetransmitHistory(std::size_t capacity, bool presized) : capacity_(std::max<std::size_t>(capacity, 1)) {
    ring_.reserve(capacity_);
    if (presized) wanted_.reserve(capacity_);
  }
  // The i-th entry from the oldest.
  const Entry& at(std::size_t i) const { return ring_[(head_ + i) % capacity_]; }

  std::size_t capacity_;
  std::vector<Entry> ring_;
  std::size_t head_ = 0;  // position of the oldest entry
  std::size_t size_ = 0;
  std::unordered_set<std::uint16_t> wanted_;  // scratch set reused by every request
};

}  // namespace quillory_core::service::media::retransmit
