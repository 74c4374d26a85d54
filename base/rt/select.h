#pragma once

// "The first of several": waits on several sources at once, fairly. Every
// wait here begins its readiness check at a source chosen uniformly at random
// among the enabled ones and goes round from there, so a constantly busy
// source cannot starve the others. This is the one place that does that;
// loops with several inputs use it instead of polling in a fixed order.
//
// Readiness of primitives (cheap; for hot loops):
//
//   std::array<rt::Ready, 3> sources{rt::Ready(datagrams), rt::Ready(outbox), rt::Ready(stop)};
//   auto which = co_await rt::first_ready(sources, clock, deadline);   // nullopt: deadline first
//   if (*which == 1) { auto item = outbox.try_recv(); … }              // never waits: it is ready
//
// A source is ready when a Receiver has an item queued or has closed, a
// OneshotReceiver has its value or will never get one, a WatchReceiver has a
// value it has not seen or its sender is gone, or a Notify has a permit
// (first_ready takes that permit when it picks the Notify; a permit it did
// not pick stays stored). Nothing is taken from the others: the caller reads
// the picked one with its non-blocking call. A default Ready, or one over a
// default-constructed (absent) receiver, is disabled and never picked.
//
// Whole operations (for long-lived activities):
//
//   std::vector<boost::asio::awaitable<void>> ops;
//   ops.push_back(serve()); ops.push_back(watch());
//   std::size_t first = co_await rt::first_of(std::move(ops));   // others cancelled and ended
//
// Thread-safety: the sources must outlive the wait and must not be read by
// anyone else meanwhile (they are single-consumer anyway). Both waits are
// cancellable: a cancelled first_ready has taken nothing.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "base/rt/internal/waiter.h"
#include "base/rt/sync.h"

namespace quillory_base::rt {

// One source of first_ready(): a reference to a receiver or notifier that the
// caller keeps alive for the wait. Cheap to copy.
class Ready {
 public:
  // Disabled: never picked.
  Ready() = default;

  template <class T>
  explicit Ready(Receiver<T>& rx) : obj_(rx.st_ ? &rx : nullptr), ops_(&kReceiverOps<T>) {}
  template <class T>
  explicit Ready(OneshotReceiver<T>& rx) : obj_(rx.st_ ? &rx : nullptr), ops_(&kOneshotOps<T>) {}
  template <class T>
  explicit Ready(WatchReceiver<T>& rx) : obj_(rx.st_ ? &rx : nullptr), ops_(&kWatchOps<T>) {}
  explicit Ready(Notify& n) : obj_(&n), ops_(&kNotifyOps) {}

  bool enabled() const { return obj_ != nullptr; }

  // For select.cc. Under the source's lock: true if it is ready now (taking a
  // Notify's permit); otherwise, when `park` is given, queues it as a waiter.
  bool poll(const std::shared_ptr<internal::Waiter>* park) const { return ops_->poll(obj_, park); }
  // What unpark() calls on the parked waiter under the source's lock: stops
  // it and says whether it had been woken.
  using Detach = bool (*)(internal::Waiter* w);
  // Under the source's lock: drops `w` from its queue and detaches it; a
  // permit handed over with a wake it had received goes back.
  void unpark(internal::Waiter* w, Detach detach) const { ops_->unpark(obj_, w, detach); }

 private:
  struct Ops {
    bool (*poll)(void* obj, const std::shared_ptr<internal::Waiter>* park);
    void (*unpark)(void* obj, internal::Waiter* w, Detach detach);
  };

  // Queues `park` (if given) unless `ready`; the caller holds the queue's lock.
  static bool ready_or_park(bool ready, const std::shared_ptr<internal::Waiter>* park, internal::WaitQueue& queue) {
    if (!ready && park) queue.push(*park);
    return ready;
  }

  template <class T>
  static constexpr Ops kReceiverOps{
      [](void* obj, const std::shared_ptr<internal::Waiter>* park) {
        auto& st = *static_cast<Receiver<T>*>(obj)->st_;
        std::lock_guard lock(st.mu);
        return ready_or_park(!st.items.empty() || st.closed, park, st.receivers);
      },
      [](void* obj, internal::Waiter* w, Detach detach) {
        auto& st = *static_cast<Receiver<T>*>(obj)->st_;
        std::lock_guard lock(st.mu);
        st.receivers.remove(w);
        detach(w);
      }};

  template <class T>
  static constexpr Ops kOneshotOps{
      [](void* obj, const std::shared_ptr<internal::Waiter>* park) {
        auto& st = *static_cast<OneshotReceiver<T>*>(obj)->st_;
        std::lock_guard lock(st.mu);
        return ready_or_park(st.value.has_value() || st.taken || !st.sender_alive, park, st.waiters);
      },
      [](void* obj, internal::Waiter* w, Detach detach) {
        auto& st = *static_cast<OneshotReceiver<T>*>(obj)->st_;
        std::lock_guard lock(st.mu);
        st.waiters.remove(w);
        detach(w);
      }};

  template <class T>
  static constexpr Ops kWatchOps{
      [](void* obj, const std::shared_ptr<internal::Waiter>* park) {
        auto& rx = *static_cast<WatchReceiver<T>*>(obj);
        auto& st = *rx.st_;
        std::lock_guard lock(st.mu);
        return ready_or_park(st.version != rx.seen_ || !st.sender_alive, park, st.waiters);
      },
      [](void* obj, internal::Waiter* w, Detach detach) {
        auto& st = *static_cast<WatchReceiver<T>*>(obj)->st_;
        std::lock_guard lock(st.mu);
        st.waiters.remove(w);
        detach(w);
      }};

  static const Ops kNotifyOps;
  static bool poll_notify(void* obj, const std::shared_ptr<internal::Waiter>* park);
  static void unpark_notify(void* obj, internal::Waiter* w, Detach detach);

  void* obj_ = nullptr;
  const Ops* ops_ = nullptr;
};

// One round of the same readiness check without waiting: the index of a
// ready source (from a random enabled start), or nothing. The fast path of a
// loop whose sources are usually busy; never allocates.
std::optional<std::size_t> poll_ready(std::span<const Ready> sources);

// Waits until one of `sources` is ready and returns its index. Waits until
// cancelled when none is enabled.
boost::asio::awaitable<std::size_t> first_ready(std::span<const Ready> sources);

// The same with a deadline on `clock`: nullopt once `clock.now() >= deadline`
// with no source ready (a source that is ready wins over a passed deadline).
boost::asio::awaitable<std::optional<std::size_t>> first_ready(std::span<const Ready> sources, Clock& clock,
                                                               Clock::time_point deadline);

// Runs `ops` side by side on this task's executor, started in a round that
// begins at a random one, and returns the index of the first to end. The
// others are cancelled and have ended when this returns. An exception of the
// first is rethrown; those of the cancelled ones are dropped. An empty list
// waits until cancelled.
boost::asio::awaitable<std::size_t> first_of(std::vector<boost::asio::awaitable<void>> ops);

// A uniformly random index below `n` (n > 0), from a per-thread generator.
std::size_t random_index(std::size_t n);

}  // namespace quillory_base::rt
