#pragma once

// A bounded multi-producer, multi-consumer broadcast channel: every receiver
// sees every value sent after it subscribed, in order. Sending never waits; a
// receiver that falls more than `capacity` values behind loses the oldest ones
// and is told how many.
//
//   auto [tx, rx] = rt::Broadcast<Packet>::make(8192);
//   tx.send(packet);                          // never waits; returns the receivers it reached
//   auto late = tx.subscribe();               // sees only what is sent from now on
//   for (;;) {
//     auto v = co_await rx.recv();            // std::expected<Packet, BroadcastRecvError>
//     if (v) use(*v);
//     else if (v.error().kind == BroadcastRecvError::Lagged) log(v.error().lost);  // then goes on
//     else break;                             // Closed: every sender gone, all values taken
//   }
//
// Values are copied to each receiver (the last receiver to take one gets it
// moved), so T is meant to be cheap to copy: a shared_ptr to an immutable
// buffer. A value sent while no receiver exists is dropped at once. A value
// is released as soon as every receiver that was subscribed when it was sent
// has taken it, skipped it by lagging or gone away.
// The channel closes when the last Sender is gone; receivers then take what
// is still held and get Closed. Receivers never close the channel.
// A task cancelled while it waits in recv() wakes with operation_aborted and
// has taken nothing.
// Thread-safety: handles may be used from any thread; one handle object is
// not to be used by two threads at once (copy a Sender, subscribe a Receiver
// for each user). One mutex per channel, never held across a co_await.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/rt/internal/waiter.h"

namespace quillory_base::rt {

struct BroadcastRecvError {
  enum Kind : std::uint8_t {
    Closed,  // every sender is gone and nothing more is held for this receiver
    Lagged,  // `lost` values were overwritten before this receiver took them
  };
  Kind kind = Closed;
  std::uint64_t lost = 0;  // Lagged only
  bool operator==(const BroadcastRecvError&) const = default;
};

// "channel closed" or "receiver lagged".
const char* to_string(BroadcastRecvError::Kind k);

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;
template <class T>
struct Broadcast;

namespace internal {

template <class T>
struct BroadcastState {
  struct Slot {
    std::uint64_t seq = 0;       // the position of the value held, valid when `value` is set
    std::size_t remaining = 0;   // receivers that have still to take it
    std::optional<T> value;
  };

  explicit BroadcastState(std::size_t cap) : slots(cap) {}

  std::mutex mu;  // guards everything below; never held across a co_await
  std::vector<Slot> slots;
  std::uint64_t tail = 0;  // position of the next value sent
  std::size_t senders = 1;
  std::size_t receivers = 0;
  bool closed = false;
  WaitQueue waiting;

  std::uint64_t capacity() const { return slots.size(); }
  Slot& slot(std::uint64_t seq) { return slots[seq % slots.size()]; }
  // The oldest position still held.
  std::uint64_t head() const { return tail > capacity() ? tail - capacity() : 0; }

  // Forgets a receiver that would next have taken `next`; the values it was
  // the last to hold move to `out`. Holds mu.
  void release_from(std::uint64_t next, std::vector<T>& out) {
    for (std::uint64_t s = std::max(next, head()); s < tail; ++s) {
      Slot& sl = slot(s);
      if (sl.value && sl.seq == s && sl.remaining > 0 && --sl.remaining == 0) {
        out.push_back(std::move(*sl.value));
        sl.value.reset();
      }
    }
    --receivers;
  }

  // The value at `*next` for a receiver, or why there is none; nullopt when
  // the receiver has to wait. Holds mu.
  std::optional<std::expected<T, BroadcastRecvError>> take_locked(std::uint64_t* next) {
    if (*next < head()) {
      const std::uint64_t lost = head() - *next;
      *next = head();
      return std::expected<T, BroadcastRecvError>(
          std::unexpected(BroadcastRecvError{BroadcastRecvError::Lagged, lost}));
    }
    if (*next < tail) {
      Slot& sl = slot(*next);
      ++*next;
      if (--sl.remaining == 0) {
        std::expected<T, BroadcastRecvError> out(std::move(*sl.value));
        sl.value.reset();
        return out;
      }
      return std::expected<T, BroadcastRecvError>(*sl.value);
    }
    if (closed) {
      return std::expected<T, BroadcastRecvError>(std::unexpected(BroadcastRecvError{BroadcastRecvError::Closed, 0}));
    }
    return std::nullopt;
  }
};

}  // namespace internal

// The sending half. Copying adds a sender; the channel stays open while one exists.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  BroadcastSender(const BroadcastSender& other) : st_(other.st_) { acquire(); }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender& other) {
    BroadcastSender copy(other);
    st_.swap(copy.st_);
    return *this;
  }
  BroadcastSender& operator=(BroadcastSender&& other) noexcept {
    BroadcastSender moved(std::move(other));
    st_.swap(moved.st_);
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Hands `value` to every receiver subscribed now, overwriting the oldest
  // held value when `capacity` are held. Never waits. Returns how many
  // receivers it reached; with none the value is dropped.
  std::size_t send(T value) {
    std::optional<T> overwritten;  // destroyed after the lock is released
    std::lock_guard lock(st_->mu);
    if (st_->receivers == 0) return 0;
    auto& sl = st_->slot(st_->tail);
    overwritten = std::move(sl.value);
    sl.value.emplace(std::move(value));
    sl.seq = st_->tail;
    sl.remaining = st_->receivers;
    ++st_->tail;
    st_->waiting.wake_all();
    return st_->receivers;
  }

  // A new receiver that sees the values sent from now on.
  BroadcastReceiver<T> subscribe() const;

  // Receivers subscribed now.
  std::size_t receiver_count() const {
    std::lock_guard lock(st_->mu);
    return st_->receivers;
  }

  // False for a default-constructed or moved-from sender.
  explicit operator bool() const { return st_ != nullptr; }

 private:
  friend struct Broadcast<T>;
  explicit BroadcastSender(std::shared_ptr<internal::BroadcastState<T>> st) : st_(std::move(st)) {}

  void acquire() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    ++st_->senders;
  }
  void release() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    if (--st_->senders == 0) {
      st_->closed = true;
      st_->waiting.wake_all();
    }
  }

  std::shared_ptr<internal::BroadcastState<T>> st_;
};

// One subscriber; move-only. Dropping it releases the values it had not taken.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : st_(std::move(other.st_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      st_ = std::move(other.st_);
      next_ = other.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { drop(); }

  // The next value, waiting for one when none is held; Lagged (once per gap,
  // then the oldest value still held follows); Closed once every sender is
  // gone and this receiver has taken everything held for it. Call from one
  // task at a time.
  boost::asio::awaitable<std::expected<T, BroadcastRecvError>> recv() {
    auto st = st_;
    for (;;) {
      std::shared_ptr<internal::Waiter> w;
      {
        std::lock_guard lock(st->mu);
        if (auto out = st->take_locked(&next_)) co_return std::move(*out);
        w = st->waiting.add();
      }
      co_await internal::wait_queued(st->mu, st->waiting, *w);
    }
  }

  // The same without waiting: nullopt when nothing is held yet.
  std::optional<std::expected<T, BroadcastRecvError>> try_recv() {
    std::lock_guard lock(st_->mu);
    return st_->take_locked(&next_);
  }

  explicit operator bool() const { return st_ != nullptr; }

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<internal::BroadcastState<T>> st, std::uint64_t next)
      : st_(std::move(st)), next_(next) {}

  void drop() {
    if (!st_) return;
    std::vector<T> released;  // destroyed after the lock is released
    {
      std::lock_guard lock(st_->mu);
      st_->release_from(next_, released);
    }
    st_.reset();
  }

  std::shared_ptr<internal::BroadcastState<T>> st_;
  std::uint64_t next_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  std::lock_guard lock(st_->mu);
  ++st_->receivers;
  return BroadcastReceiver<T>(st_, st_->tail);
}

// Makes broadcast channels. Capacity must be at least 1 (0 counts as 1).
template <class T>
struct Broadcast {
  using Sender = BroadcastSender<T>;
  using Receiver = BroadcastReceiver<T>;

  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto st = std::make_shared<internal::BroadcastState<T>>(capacity == 0 ? 1 : capacity);
    Sender tx(st);
    Receiver rx = tx.subscribe();
    return {std::move(tx), std::move(rx)};
  }
};

}  // namespace quillory_base::rt
