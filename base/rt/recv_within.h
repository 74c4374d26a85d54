#pragma once

// Waits with a deadline that never lose what they were handed.
//
//   auto answer = co_await rt::recv_within(clock, kPoll, reply_rx);   // nothing: the deadline came first
//   if (answer && *answer) use(**answer);
//   if (co_await rt::notified_within(clock, kReplyWait, signal.notify)) …  // woken, maybe as time ran out
//
// rt::timeout(clock, d, op) drops the result of an operation that completed
// while the deadline was passing: a received value has left its channel or
// one-shot by then, a notification's permit is spent, and both are gone.
// These keep it, so a wait that was handed something always reports it,
// whichever of the two came first.
//
// They rely on the wait throwing when it is cancelled, as every wait of
// base/rt does (it then took nothing). An operation that makes a value out
// of its cancellation (asio with as_tuple, a coroutine that catches the
// abort) belongs with rt::timeout instead: here that value would count.
//
// Thread-safety: as the wait's own; one caller at a time per receiver.

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/rt/clock.h"
#include "base/rt/sync.h"
#include "base/rt/time.h"

namespace quillory_base::rt {

namespace internal {
template <class T>
boost::asio::awaitable<void> complete_into(boost::asio::awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}

// run_with_timeout (time.h) up to a point in time rather than for a span
// (defined beside it): true if `op` finished first.
boost::asio::awaitable<bool> run_until(Clock& clock, Clock::time_point deadline, boost::asio::awaitable<void> op);
}  // namespace internal

// The result of `op` if it completed before `deadline` on `clock` (or as it
// passed), else nothing. `op` must throw when cancelled (above). A loop that
// waits again after each item it skips passes one deadline to every wait,
// so time that passes between the waits is never given back.
template <class T>
boost::asio::awaitable<std::optional<T>> within(Clock& clock, Clock::time_point deadline,
                                                boost::asio::awaitable<T> op) {
  std::optional<T> out;
  (void)co_await internal::run_until(clock, deadline, internal::complete_into(std::move(op), &out));
  co_return out;
}

// The same for `d` from now.
template <class T>
boost::asio::awaitable<std::optional<T>> within(Clock& clock, Clock::duration d, boost::asio::awaitable<T> op) {
  return within(clock, clock.now() + d, std::move(op));
}

// The result of `rx.recv()` if it completed within `d` on `clock`, or before
// `deadline` (or as that passed), else nothing.
template <class Rx>
auto recv_within(Clock& clock, Clock::duration d, Rx& rx)
    -> boost::asio::awaitable<std::optional<typename decltype(rx.recv())::value_type>> {
  return within(clock, d, rx.recv());
}
template <class Rx>
auto recv_within(Clock& clock, Clock::time_point deadline, Rx& rx)
    -> boost::asio::awaitable<std::optional<typename decltype(rx.recv())::value_type>> {
  return within(clock, deadline, rx.recv());
}

// True if `n` was notified within `d` on `clock`, or before `deadline` (or
// as that passed; the permit is then taken), false if the deadline came first.
boost::asio::awaitable<bool> notified_within(Clock& clock, Clock::duration d, Notify& n);
boost::asio::awaitable<bool> notified_within(Clock& clock, Clock::time_point deadline, Notify& n);

}  // namespace quillory_base::rt
