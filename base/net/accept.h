#pragma once

// What an accept loop does when an accept fails. Some failures leave the
// listener as it was: the process or the system is out of descriptors, or
// one client went away before it was taken. The first lasts as long as the
// descriptors are gone, and the pending connection stays queued, so accepting
// again at once would fail again at once: the loop pauses kAcceptBackoff on
// its clock and goes on. Any other failure means the listener takes no more
// connections, and the loop ends.
//
//   auto [ec, socket] = co_await listener.async_accept(kTuple);
//   if (ec && net::accept_error_passes(ec)) {
//     co_await rt::sleep_for(clock, net::kAcceptBackoff);   // log the first of a run only
//     continue;
//   }
//   if (ec) co_return;
//
// Thread-safety: pure.

#include <chrono>
#include <system_error>

namespace quillory_base::net {

// Long enough not to spin while the descriptors are gone, short enough that a
// client waits little once they are back.
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};

// True for the accept failures after which the listener is fine: EMFILE,
// ENFILE and ECONNABORTED (in any category that maps them to those
// conditions, Boost's and Asio's included).
inline bool accept_error_passes(const std::error_code& ec) {
  return ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system ||
         ec == std::errc::connection_aborted;
}

}  // namespace quillory_base::net
