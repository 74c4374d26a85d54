#pragma once

// A receive with a deadline that never loses what it received.
//
//   auto answer = co_await rt::recv_within(clock, kPoll, reply_rx);   // nothing: the deadline came first
//   if (answer && *answer) use(**answer);
//
// rt::timeout(clock, d, rx.recv()) drops the result of a receive that
// completed while the deadline was passing: the value has left the channel
// or the one-shot by then and is gone. recv_within keeps it, so a receive
// that took a value always reports it, whichever of the two came first.
//
// Thread-safety: as the receiver's own recv(); one caller at a time.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/rt/clock.h"
#include "base/rt/time.h"

namespace quillory_base::rt {

namespace internal {
template <class Rx, class R>
boost::asio::awaitable<void> recv_into(Rx* rx, std::optional<R>* out) {
  out->emplace(co_await rx->recv());
}
}  // namespace internal

// The result of `rx.recv()` if it completed within `d` on `clock` (or as the
// deadline passed), else nothing.
template <class Rx>
auto recv_within(Clock& clock, Clock::duration d, Rx& rx)
    -> boost::asio::awaitable<std::optional<typename decltype(rx.recv())::value_type>> {
  std::optional<typename decltype(rx.recv())::value_type> out;
  (void)co_await timeout(clock, d, internal::recv_into(&rx, &out));
  co_return out;
}

}  // namespace quillory_base::rt
