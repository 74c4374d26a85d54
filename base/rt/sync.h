#pragma once

// Synchronisation between tasks: a one-shot value, a watched latest value, a
// one-permit notification and a FIFO counting semaphore.
//
//   auto [reply_tx, reply_rx] = rt::Oneshot<Answer>::make();
//   reply_tx.send(answer);                       // once; fails if the receiver is gone
//   auto a = co_await reply_rx.recv();           // std::expected<Answer, OneshotError>
//
//   auto [state_tx, state_rx] = rt::Watch<Link>::make(Link::Down);
//   state_tx.send(Link::Up);
//   while (co_await state_rx.changed()) use(state_rx.borrow());   // false: sender gone
//
//   rt::Notify wake;  wake.notify_one();  co_await wake.notified();
//
//   rt::Semaphore window(65536);
//   auto permit = co_await window.acquire(n);    // std::optional<Permit>; nullopt: closed
//   permit->forget();                            // keep the permits spent
//
// Every wait here is cancellable: a cancelled task wakes with operation_aborted
// and has taken nothing (no value, no permit).
// Thread-safety: all of these may be used from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/rt/internal/waiter.h"

namespace quillory_base::rt {

class Ready;

namespace internal {

// What every primitive here keeps for the tasks that wait on it: one mutex,
// which also guards the primitive's own state, and the queue of waiters.
struct WaitList {
  mutable std::mutex mu;  // guards `waiters` and the owner's state
  WaitQueue waiters;

  // internal::wait_queued on this list: `w` was queued with waiters.add().
  template <class AfterCancel = NoCancelStep>
  boost::asio::awaitable<void> wait_queued(Waiter& w, const AfterCancel& after_cancel = {}) {
    return internal::wait_queued(mu, waiters, w, after_cancel);
  }
};

}  // namespace internal

// ---------------------------------------------------------------- Oneshot

enum class OneshotError : std::uint8_t {
  Closed,  // the other side is gone without sending / receiving
  Empty,   // try_recv(): nothing sent yet
};
const char* to_string(OneshotError e);

namespace internal {
template <class T>
struct OneshotState : WaitList {  // mu guards everything below
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool taken = false;
};
}  // namespace internal

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers the value; consumes the sender. Closed if the receiver is gone
  // (the value is dropped) or this sender was already used.
  std::expected<void, OneshotError> send(T value) {
    auto st = std::move(st_);
    if (!st) return std::unexpected(OneshotError::Closed);
    std::lock_guard lock(st->mu);
    st->sender_alive = false;
    if (!st->receiver_alive) return std::unexpected(OneshotError::Closed);
    st->value.emplace(std::move(value));
    st->waiters.wake_all();
    return {};
  }

  // True if the receiver is gone, so a send would fail.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mu);
    return !st_->receiver_alive;
  }

 private:
  template <class U>
  friend struct Oneshot;
  explicit OneshotSender(std::shared_ptr<internal::OneshotState<T>> st) : st_(std::move(st)) {}
  void drop() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    st_->sender_alive = false;
    st_->waiters.wake_all();
  }
  std::shared_ptr<internal::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // Waits for the value. Closed if the sender was dropped without sending or
  // the value was already taken.
  boost::asio::awaitable<std::expected<T, OneshotError>> recv() { return recv_impl(st_); }

  // The value if it has arrived; Empty if not yet, Closed if it never will.
  std::expected<T, OneshotError> try_recv() {
    std::lock_guard lock(st_->mu);
    return take_locked(*st_);
  }

 private:
  template <class U>
  friend struct Oneshot;
  friend class Ready;
  explicit OneshotReceiver(std::shared_ptr<internal::OneshotState<T>> st) : st_(std::move(st)) {}

  static std::expected<T, OneshotError> take_locked(internal::OneshotState<T>& st) {
    if (st.value) {
      T out(std::move(*st.value));
      st.value.reset();
      st.taken = true;
      return out;
    }
    if (st.taken || !st.sender_alive) return std::unexpected(OneshotError::Closed);
    return std::unexpected(OneshotError::Empty);
  }

  static boost::asio::awaitable<std::expected<T, OneshotError>> recv_impl(
      std::shared_ptr<internal::OneshotState<T>> st) {
    for (;;) {
      std::shared_ptr<internal::Waiter> w;
      {
        std::lock_guard lock(st->mu);
        auto out = take_locked(*st);
        if (out || out.error() == OneshotError::Closed) co_return out;
        w = st->waiters.add();
      }
      co_await st->wait_queued(*w);
    }
  }

  void drop() {
    if (!st_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(st_->mu);
      st_->receiver_alive = false;
      dropped.swap(st_->value);
    }
    st_.reset();
  }

  std::shared_ptr<internal::OneshotState<T>> st_;
};

template <class T>
struct Oneshot {
  using Sender = OneshotSender<T>;
  using Receiver = OneshotReceiver<T>;
  static std::pair<Sender, Receiver> make() {
    auto st = std::make_shared<internal::OneshotState<T>>();
    return {Sender(st), Receiver(st)};
  }
};

// ---------------------------------------------------------------- Watch

namespace internal {
template <class T>
struct WatchState : WaitList {  // mu guards everything below
  explicit WatchState(T v) : value(std::move(v)) {}
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
};
}  // namespace internal

template <class T>
class WatchReceiver;

// The single writer of a watched value. Dropping it ends changed() for every
// receiver once they have seen the last value.
template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~WatchSender() { drop(); }

  // Replaces the value and wakes every receiver waiting in changed().
  void send(T value) {
    modify([&](T& v) { v = std::move(value); });
  }

  // Changes the value in place under the lock; `fn(T&)` must not block.
  template <class F>
  void modify(F&& fn) {
    std::lock_guard lock(st_->mu);
    fn(st_->value);
    ++st_->version;
    st_->waiters.wake_all();
  }

  // A copy of the current value.
  T borrow() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const;

 private:
  template <class U>
  friend struct Watch;
  explicit WatchSender(std::shared_ptr<internal::WatchState<T>> st) : st_(std::move(st)) {}
  void drop() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    st_->sender_alive = false;
    st_->waiters.wake_all();
  }
  std::shared_ptr<internal::WatchState<T>> st_;
};

// A reader of a watched value. Copies share nothing but the value: each keeps
// its own record of what it has seen.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }

  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }

  // Calls `fn(const T&)` on the current value under the lock (no copy); `fn` must not block.
  template <class F>
  decltype(auto) read(F&& fn) const {
    std::lock_guard lock(st_->mu);
    return fn(std::as_const(st_->value));
  }

  // True if a value newer than the last seen one is there.
  bool has_changed() const {
    std::lock_guard lock(st_->mu);
    return st_->version != seen_;
  }

  // Waits until a value newer than the last seen one is there and marks it
  // seen; several sends in between count as one change (read the latest with
  // borrow()). Returns false if the sender is gone and nothing new is left.
  boost::asio::awaitable<bool> changed() { return changed_impl(st_, &seen_); }

 private:
  template <class U>
  friend struct Watch;
  friend class WatchSender<T>;
  friend class Ready;
  WatchReceiver(std::shared_ptr<internal::WatchState<T>> st, std::uint64_t seen) : st_(std::move(st)), seen_(seen) {}

  // `seen` lives in the receiver, which the caller keeps alive while awaiting.
  static boost::asio::awaitable<bool> changed_impl(std::shared_ptr<internal::WatchState<T>> st,
                                                   std::uint64_t* seen) {
    for (;;) {
      std::shared_ptr<internal::Waiter> w;
      {
        std::lock_guard lock(st->mu);
        if (st->version != *seen) {
          *seen = st->version;
          co_return true;
        }
        if (!st->sender_alive) co_return false;
        w = st->waiters.add();
      }
      co_await st->wait_queued(*w);
    }
  }

  std::shared_ptr<internal::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(st_->mu);
  return WatchReceiver<T>(st_, st_->version);
}

template <class T>
struct Watch {
  using Sender = WatchSender<T>;
  using Receiver = WatchReceiver<T>;
  // The receiver starts having seen `initial`.
  static std::pair<Sender, Receiver> make(T initial) {
    auto st = std::make_shared<internal::WatchState<T>>(std::move(initial));
    return {Sender(st), Receiver(st, 0)};
  }
};

// ---------------------------------------------------------------- Notify

// Wakes waiting tasks. notify_one() wakes the oldest waiter, or stores one
// permit if none waits (several calls store still one); notified() takes the
// stored permit at once if there is one. notify_all() wakes everyone waiting
// now and stores nothing.
class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_all();
  // Completes on a notification; the Notify must outlive the wait.
  boost::asio::awaitable<void> notified();

  // Waiter status of a wake that hands over the one permit (notify_one).
  static constexpr int kPermitHandedOver = 1;

 private:
  friend class Ready;
  internal::WaitList wait_;  // its mutex also guards permit_
  bool permit_ = false;
};

// ---------------------------------------------------------------- Semaphore

namespace internal {
struct SemaphoreState;
}

// Permits held from a Semaphore; given back when destroyed. Move-only.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& o) noexcept : st_(std::move(o.st_)), count_(std::exchange(o.count_, 0)) {}
  Permit& operator=(Permit&& o) noexcept;
  ~Permit() { release_all(); }

  std::size_t count() const { return count_; }
  // Keeps the permits spent: they are not given back (e.g. flow-control credit
  // that the peer returns later through add_permits()).
  void forget() {
    st_.reset();
    count_ = 0;
  }
  // Gives `n` (at most count()) back now and keeps the rest.
  void release(std::size_t n);

 private:
  friend class Semaphore;
  friend struct internal::SemaphoreState;
  Permit(std::shared_ptr<internal::SemaphoreState> st, std::size_t n) : st_(std::move(st)), count_(n) {}
  void release_all();
  std::shared_ptr<internal::SemaphoreState> st_;
  std::size_t count_ = 0;
};

// A counting semaphore that serves waiters strictly in arrival order: a large
// request at the head holds back smaller ones behind it (no barging), so no
// waiter starves.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits until `n` permits can be taken in FIFO order. nullopt if the
  // semaphore is closed (before or while waiting).
  boost::asio::awaitable<std::optional<Permit>> acquire(std::size_t n = 1);

  // Takes `n` permits now if nobody waits and enough are free.
  std::optional<Permit> try_acquire(std::size_t n = 1);

  // Adds permits (they need not have come from this semaphore's Permits).
  void add_permits(std::size_t n);

  // Permits free now.
  std::size_t available() const;

  // Tasks waiting in acquire() now (cancelled ones may still count briefly).
  std::size_t waiting() const;

  // Fails every waiting and later acquire(); permits held stay valid.
  void close();
  bool is_closed() const;

 private:
  std::shared_ptr<internal::SemaphoreState> st_;
};

}  // namespace quillory_base::rt
