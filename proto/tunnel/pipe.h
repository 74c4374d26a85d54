#pragma once

// Joins a multiplexed stream to a local byte stream (a TCP socket, a TLS
// stream) and copies both ways until both directions have finished.
//
//   co_await mux::pipe(std::move(stream), std::move(socket),
//                      [](tcp::socket& s) -> asio::awaitable<void> { s.shutdown(tcp::socket::shutdown_send); co_return; },
//                      clock);
//
// Each direction copies through its own 8192-byte buffer and then ends the
// writing side of its destination (for the mux stream that sends Close). Read,
// write and shutdown errors end that direction and are otherwise ignored. Once
// one direction has finished, the other gets at most kPipeDrainLimit more;
// then both streams are dropped, which ends whatever still runs (a mux stream
// that was not shut down is reset).
//
// Both streams are used from the awaiting task only (one read and one write
// in flight on each), as Asio streams require.

#include <array>
#include <chrono>
#include <cstddef>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/rt/clock.h"
#include "base/rt/sync.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "proto/tunnel/mux.h"

namespace quillory_proto::tunnel::mux {

inline constexpr std::size_t kPipeCopyBuffer = 8192;
// How long the second direction may run on after the first has finished.
inline constexpr std::chrono::seconds kPipeDrainLimit{30};

namespace internal {

template <class From, class To, class Shutdown>
boost::asio::awaitable<void> copy_then_shutdown(From& from, To& to, Shutdown& shutdown, rt::Notify& finished) {
  std::array<std::byte, kPipeCopyBuffer> buf;
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec || n == 0) break;  // eof or error
    auto [wec, written] =
        co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (wec) break;
  }
  try {
    co_await shutdown(to);
  } catch (const boost::system::system_error&) {
    // A failed shutdown only ends this direction.
  }
  finished.notify_one();
}

inline boost::asio::awaitable<void> drain_limit(rt::Notify& first_finished, rt::Clock& clock) {
  co_await first_finished.notified();
  co_await rt::sleep_for(clock, kPipeDrainLimit);
}

struct ShutdownStream {
  boost::asio::awaitable<void> operator()(Stream& s) const {
    s.shutdown();
    co_return;
  }
};

}  // namespace internal

// `shutdown_other(Other&)` returns an awaitable that ends the other stream's
// writing side. `clock` times the drain limit and must outlive the call.
template <class Other, class ShutdownOther>
boost::asio::awaitable<void> pipe(Stream stream, Other other, ShutdownOther shutdown_other, rt::Clock& clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  rt::Notify finished;
  internal::ShutdownStream shutdown_stream;
  co_await ((internal::copy_then_shutdown(stream, other, shutdown_other, finished) &&
             internal::copy_then_shutdown(other, stream, shutdown_stream, finished)) ||
            internal::drain_limit(finished, clock));
}

}  // namespace quillory_proto::tunnel::mux
