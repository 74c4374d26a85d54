#pragma once

// The one suspension mechanism under every primitive of this folder: a
// primitive that has to make a task wait creates a Waiter under its own mutex,
// keeps it in a WaitQueue, unlocks and awaits it. A waker sets the waiter's
// fields under the primitive's mutex and calls wake(). Waking and cancelling
// race safely: exactly one of them wins, so a waiter that was handed a value or
// permits always resumes normally and a cancelled one was never handed
// anything.
//
//   std::shared_ptr<Waiter> w;
//   { std::lock_guard lock(mu_); if (ready_) co_return; w = waiters_.add(); }
//   co_await wait_queued(mu_, waiters_, *w);   // a cancelled wait leaves waiters_ under mu_
//
// Not for feature code: use the primitives in base/rt/.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace quillory_base::rt::internal {

class Waiter {
 public:
  virtual ~Waiter() = default;

  // A fresh waiter, not yet awaited and not woken.
  static std::shared_ptr<Waiter> make();

  // Wakes the waiter (before or while it is awaited). Returns false if it was
  // already cancelled or woken; the caller then hands its value elsewhere.
  // Any thread.
  virtual bool wake() = 0;

  // True once cancellation has won over wake().
  virtual bool cancelled() const = 0;

  // Completes once woken. Cancellation of the awaiting task completes it first
  // with boost::system::system_error(operation_aborted), unless `cancellable`
  // is false (then only wake() completes it). Await at most once.
  virtual boost::asio::awaitable<void> wait(bool cancellable = true) = 0;

  // Free fields for the owning primitive, guarded by the primitive's mutex:
  // written by the waker before wake(), read by the waiter after it resumes.
  int status = 0;
  std::size_t want = 0;
};

// FIFO of waiters. Not thread-safe by itself: guarded by the owner's mutex.
class WaitQueue {
 public:
  // Appends a new waiter and returns it.
  std::shared_ptr<Waiter> add();
  // Appends a waiter made elsewhere (the per-source waiters of select.h).
  void push(std::shared_ptr<Waiter> w) { queue_.push_back(std::move(w)); }
  // Wakes the oldest waiter that is not cancelled, setting its status first;
  // cancelled ones met on the way are dropped. Returns false if none was woken.
  bool wake_one(int status = 0);
  // Wakes every waiter with `status`. Returns how many were woken.
  std::size_t wake_all(int status = 0);
  // Drops `w` if it is still queued.
  void remove(const Waiter* w);
  // Drops cancelled waiters at the front; returns the oldest live one or null.
  std::shared_ptr<Waiter> front();
  // Removes the front waiter (after front() returned it).
  void pop_front();
  bool empty() const { return queue_.empty(); }
  std::size_t size() const { return queue_.size(); }

 private:
  std::deque<std::shared_ptr<Waiter>> queue_;
};

// Nothing more to do when a wait is cancelled.
struct NoCancelStep {
  void operator()() const {}
};

// Awaits `w`, which the caller queued in `queue` under `mu` and keeps alive.
// If the wait is cancelled, `w` leaves `queue` and then `after_cancel()` runs,
// both under `mu`, and the cancellation propagates; a woken wait returns
// without taking `mu`.
template <class AfterCancel = NoCancelStep>
boost::asio::awaitable<void> wait_queued(std::mutex& mu, WaitQueue& queue, Waiter& w,
                                         const AfterCancel& after_cancel = {}) {
  try {
    co_await w.wait();
  } catch (...) {
    std::lock_guard lock(mu);
    queue.remove(&w);
    after_cancel();
    throw;
  }
}

}  // namespace quillory_base::rt::internal
