#pragma once

// A queue between a plain thread that may block and a task that must not:
// a terminal's output (a reader thread waits while it is full, the host task
// only tries), its input and a received file's chunks (the task sends without
// waiting, a writer thread waits for the next item).
//
//   rt::ThreadQueue<Bytes> queue(256);
//   if (!queue.try_send(std::move(chunk))) …                 // full or closed: dropped
//   while (auto item = queue.recv_wait(stop)) write(*item);  // on the thread
//
// Either side may close it: closing the receiving side makes every send fail and drops what is queued; closing the
// sending side lets the receiver drain what is queued and then see Closed.
// Thread-safety: any thread; the mutex is a leaf lock held for a step.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/rt/channel.h"

namespace quillory_base::rt {

template <class T>
class ThreadQueue {
 public:
  explicit ThreadQueue(std::size_t capacity = std::numeric_limits<std::size_t>::max())
      : capacity_(capacity == 0 ? 1 : capacity) {}

  // Waits while the queue is full. False (the item dropped) once the
  // receiving side is closed, or when `stop` is requested first.
  bool send_wait(T item, std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!changed_.wait(lock, stop, [&] { return receiver_closed_ || items_.size() < capacity_; })) return false;
    if (receiver_closed_) return false;
    items_.push_back(std::move(item));
    changed_.notify_all();
    return true;
  }

  // Never waits. False (the item dropped) when full or the receiving side is closed.
  bool try_send(T item) {
    std::lock_guard lock(mu_);
    if (receiver_closed_ || sender_closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    changed_.notify_all();
    return true;
  }

  // Waits for the next item. Nothing once the sending side is closed and
  // everything queued is taken, or when `stop` is requested first.
  std::optional<T> recv_wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!changed_.wait(lock, stop, [&] { return !items_.empty() || sender_closed_ || receiver_closed_; }))
      return std::nullopt;
    if (items_.empty()) return std::nullopt;
    return take_front();
  }

  // Waits at most `limit` (real time) for the next item: Empty when none
  // came in time, Closed once the sending side is closed and nothing is left.
  std::expected<T, TryRecvError> recv_wait_for(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, limit, [&] { return !items_.empty() || sender_closed_ || receiver_closed_; }))
      return std::unexpected(TryRecvError::Empty);
    if (items_.empty()) return std::unexpected(TryRecvError::Closed);
    return take_front();
  }

  // The next item without waiting: Empty while the sending side may still
  // send, Closed once it cannot and nothing is left.
  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(mu_);
    if (items_.empty())
      return std::unexpected(sender_closed_ || receiver_closed_ ? TryRecvError::Closed
                                                                : TryRecvError::Empty);
    return take_front();
  }

  void close_receiving() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mu_);
      receiver_closed_ = true;
      dropped.swap(items_);
      changed_.notify_all();
    }
  }

  void close_sending() {
    std::lock_guard lock(mu_);
    sender_closed_ = true;
    changed_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  // Holds mu_.
  T take_front() {
    T out(std::move(items_.front()));
    items_.pop_front();
    changed_.notify_all();
    return out;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable_any changed_;
  std::deque<T> items_;
  bool receiver_closed_ = false;
  bool sender_closed_ = false;
};

}  // namespace quillory_base::rt
