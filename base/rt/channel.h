#pragma once

// Multi-producer, single-consumer channels between tasks and threads.
//
//   auto [tx, rx] = rt::Channel<Frame>::bounded(64);   // send() waits for space
//   auto [tx, rx] = rt::Channel<Frame>::unbounded();
//
//   co_await tx.send(frame);                 // std::expected<void, SendError>
//   if (tx.try_send(std::move(f)) == std::unexpected(TrySendError::Full)) …  // f kept on failure
//   while (auto f = co_await rx.recv()) handle(*f);   // nullopt: closed and drained
//
//   rt::WeakSender<Frame> weak = tx.downgrade();      // does not keep the channel open
//   if (auto strong = weak.upgrade()) …               // fails once closed
//   if (strong == tx) …                               // both feed the same channel
//
// The channel closes when the last Sender is gone (the Receiver then drains
// what is queued and gets nullopt) or when the Receiver is closed or dropped
// (every send then fails with Closed, queued items are dropped with it).
// Waiting senders are served in FIFO order. A task cancelled while it waits in
// send() or recv() wakes with operation_aborted; nothing is lost or duplicated:
// a cancelled send() did not enqueue, a cancelled recv() took nothing.
// Thread-safety: handles may be used from any thread; one handle object is
// not to be used by two threads at once (copy a Sender for each producer).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/rt/internal/waiter.h"

namespace quillory_base::rt {

enum class SendError : std::uint8_t { Closed };
enum class TrySendError : std::uint8_t { Full, Closed };
enum class TryRecvError : std::uint8_t { Empty, Closed };

// Fixed texts for the errors above.
const char* to_string(SendError e);
const char* to_string(TrySendError e);
const char* to_string(TryRecvError e);

template <class T>
class Sender;
template <class T>
class WeakSender;
template <class T>
class Receiver;
template <class T>
struct Channel;
class Ready;

namespace internal {

// Waiter status values of a channel.
inline constexpr int kChannelGranted = 1;  // a send slot is reserved for the waiter
inline constexpr int kChannelClosed = 2;

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;  // guards everything below; never held across a co_await
  std::deque<T> items;
  const std::size_t capacity;  // max() for unbounded
  std::size_t reserved = 0;    // slots promised to woken senders
  std::size_t senders = 1;
  bool closed = false;  // no more sends: last sender gone, or receiver closed/dropped
  WaitQueue receivers;
  WaitQueue waiting_senders;

  bool has_space() const { return items.size() + reserved < capacity; }

  // Reserves free slots for waiting senders, oldest first. Holds mu.
  void grant_space() {
    while (has_space()) {
      if (!waiting_senders.wake_one(kChannelGranted)) return;
      ++reserved;
    }
  }

  void close_locked() {
    closed = true;
    waiting_senders.wake_all(kChannelClosed);
    receivers.wake_all();
  }

  // Holds mu.
  void push_locked(T&& v) {
    items.push_back(std::move(v));
    receivers.wake_one();
  }
};

template <class T>
boost::asio::awaitable<std::expected<void, SendError>> channel_send(std::shared_ptr<ChannelState<T>> st, T value) {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(st->mu);
    if (st->closed) co_return std::unexpected(SendError::Closed);
    if (st->waiting_senders.front() == nullptr && st->has_space()) {
      st->push_locked(std::move(value));
      co_return std::expected<void, SendError>{};
    }
    w = st->waiting_senders.add();
  }
  co_await wait_queued(st->mu, st->waiting_senders, *w);
  std::lock_guard lock(st->mu);
  if (w->status != kChannelGranted) co_return std::unexpected(SendError::Closed);
  --st->reserved;
  if (st->closed) co_return std::unexpected(SendError::Closed);
  st->push_locked(std::move(value));
  co_return std::expected<void, SendError>{};
}

template <class T>
boost::asio::awaitable<std::optional<T>> channel_recv(std::shared_ptr<ChannelState<T>> st) {
  for (;;) {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lock(st->mu);
      if (!st->items.empty()) {
        std::optional<T> out(std::move(st->items.front()));
        st->items.pop_front();
        st->grant_space();
        co_return out;
      }
      if (st->closed) co_return std::nullopt;
      w = st->receivers.add();
    }
    co_await wait_queued(st->mu, st->receivers, *w);
  }
}

}  // namespace internal

// The sending half. Copying adds a sender; the channel stays open while one exists.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : st_(other.st_) { acquire(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    Sender copy(other);
    swap(copy);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    Sender moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~Sender() { release(); }

  // Waits for space if the channel is bounded and full, then enqueues.
  // Closed if the receiver is gone (the value is dropped). Waiting senders are
  // served oldest first.
  boost::asio::awaitable<std::expected<void, SendError>> send(T value) {
    return internal::channel_send<T>(st_, std::move(value));
  }

  // Enqueues without waiting. On failure (Full, or Closed) `value` is left
  // untouched, so the caller may keep or retry it.
  std::expected<void, TrySendError> try_send(T&& value) {
    std::lock_guard lock(st_->mu);
    if (st_->closed) return std::unexpected(TrySendError::Closed);
    if (st_->waiting_senders.front() != nullptr || !st_->has_space()) return std::unexpected(TrySendError::Full);
    st_->push_locked(std::move(value));
    return {};
  }
  std::expected<void, TrySendError> try_send(const T& value) {
    T copy(value);
    return try_send(std::move(copy));
  }

  // True once sends can no longer succeed (receiver closed or dropped).
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->closed;
  }

  WeakSender<T> downgrade() const { return WeakSender<T>(st_); }

  // False for a default-constructed or moved-from Sender.
  explicit operator bool() const { return st_ != nullptr; }

  // Two senders are equal when they feed the same channel.
  friend bool operator==(const Sender& a, const Sender& b) { return a.st_ == b.st_; }

  void swap(Sender& other) noexcept { st_.swap(other.st_); }

 private:
  friend struct Channel<T>;
  friend class WeakSender<T>;
  explicit Sender(std::shared_ptr<internal::ChannelState<T>> st) : st_(std::move(st)) {}

  void acquire() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    ++st_->senders;
  }
  void release() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    if (--st_->senders == 0 && !st_->closed) st_->close_locked();
  }

  std::shared_ptr<internal::ChannelState<T>> st_;
};

// A sender that does not keep the channel open.
template <class T>
class WeakSender {
 public:
  WeakSender() = default;

  // A Sender if the channel is still open (some Sender alive and the receiver
  // not closed); nothing once it has closed — it never reopens.
  std::optional<Sender<T>> upgrade() const {
    auto st = st_.lock();
    if (!st) return std::nullopt;
    std::lock_guard lock(st->mu);
    if (st->closed || st->senders == 0) return std::nullopt;
    ++st->senders;
    return Sender<T>(st);
  }

 private:
  friend class Sender<T>;
  explicit WeakSender(std::weak_ptr<internal::ChannelState<T>> st) : st_(std::move(st)) {}
  std::weak_ptr<internal::ChannelState<T>> st_;
};

// The receiving half; exactly one per channel, move-only.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next item, waiting for one if the channel is empty. nullopt once the
  // channel is closed and empty. Call from one task at a time.
  boost::asio::awaitable<std::optional<T>> recv() { return internal::channel_recv<T>(st_); }

  // The next item without waiting: Empty if none is queued yet, Closed if
  // none is queued and none will come.
  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(st_->mu);
    if (st_->items.empty()) return std::unexpected(st_->closed ? TryRecvError::Closed : TryRecvError::Empty);
    T out(std::move(st_->items.front()));
    st_->items.pop_front();
    st_->grant_space();
    return out;
  }

  // Refuses further sends; what is already queued can still be received.
  void close() {
    std::lock_guard lock(st_->mu);
    if (!st_->closed) st_->close_locked();
  }

  // Items queued now.
  std::size_t size() const {
    std::lock_guard lock(st_->mu);
    return st_->items.size();
  }

  explicit operator bool() const { return st_ != nullptr; }

 private:
  friend struct Channel<T>;
  friend class Ready;
  explicit Receiver(std::shared_ptr<internal::ChannelState<T>> st) : st_(std::move(st)) {}

  void drop() {
    if (!st_) return;
    std::deque<T> dropped;  // destroyed after the lock is released
    {
      std::lock_guard lock(st_->mu);
      if (!st_->closed) st_->close_locked();
      dropped.swap(st_->items);
    }
    st_.reset();
  }

  std::shared_ptr<internal::ChannelState<T>> st_;
};

// Makes channels. Capacity must be at least 1.
template <class T>
struct Channel {
  using Sender = rt::Sender<T>;
  using Receiver = rt::Receiver<T>;
  using WeakSender = rt::WeakSender<T>;

  static std::pair<Sender, Receiver> bounded(std::size_t capacity) {
    auto st = std::make_shared<internal::ChannelState<T>>(capacity == 0 ? 1 : capacity);
    return {Sender(st), Receiver(st)};
  }
  static std::pair<Sender, Receiver> unbounded() { return bounded(std::numeric_limits<std::size_t>::max()); }
};

}  // namespace quillory_base::rt
