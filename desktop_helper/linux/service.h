#pragma once

// The service's input session: an app connection that streams input
// requests, injected through one DesktopInput (core/input/uinput.h) of its own.
//
//   // on the connection's thread, after admission and the first request:
//   auto end = linux::service::input_loop(conn, std::move(first), client, held);
//
// Requests are applied without a reply; only `state` (the keep-alive) is
// answered, with `ok` while the client still holds the active seat and with
// `err` "other_user" once it does not. The session ends on a request that
// fails protocol::validate or is not an input request, when nothing comes for
// kInputTimeout, when the peer closes or its process has gone, when the seat
// went to another user (`held`, the connection as the seat watch follows it,
// unix/seat_watch.h: then with `err` "other_user" at once, whatever the
// client sends or does not send) or when a reply cannot be written. On every
// end the keys and buttons still held are released and the virtual devices
// disappear.
//
// Blocking; runs on the connection's own thread. Several sessions may run at
// once, each with its own devices.

#include <chrono>
#include <expected>

#include "core/input/uinput.h"
#include "desktop_helper/linux/capture.h"
#include "desktop_helper/protocol/protocol.h"
#include "desktop_helper/unix/admission.h"
#include "desktop_helper/unix/error.h"
#include "desktop_helper/unix/seat_watch.h"
#include "desktop_helper/unix/socket.h"

namespace quillory_desktop_helper::linux::service {

// The app sends `state` every 100 ms of quiet; this much silence ends the session.
inline constexpr std::chrono::seconds kInputTimeout{5};

// True for the requests an input session applies (and `state`).
bool is_input_request(const protocol::Request& request);

// Serves the connection of `client` whose first request was `first` until it
// ends. `devices` says where the DesktopInput comes from (the defaults: the
// real /dev/uinput, XTest where it is refused). Returns success after a
// request that ends the session (failed check, not an input request),
// OtherUser after a seat switch, the read or write error otherwise, and the
// DesktopInput's failure (Other, its text) when no device could be made: then
// nothing is answered.
std::expected<void, unix::IoError> input_loop(const unix::Stream& conn, protocol::Request first,
                                              const unix::AdmittedPeer& client, const unix::SeatHold& held,
                                              quillory_core::input::uinput::Options devices = {});

// A capture connection reads each request within this; silence ends the capture.
inline constexpr std::chrono::seconds kCaptureTimeout{5};

// Serves the capture connection of `client` whose `capture_start` gave
// `started`: a failed start is answered `err` with its text; otherwise `ok`,
// then `set_bitrate`, `switch_output`, `request_idr` (each `ok`) and `state`
// (keep_alive first, then `state` with the build generation; `err`
// "other_user" once the client no longer holds the active seat) until
// another request, a request that fails protocol::validate, kCaptureTimeout
// of silence, the peer's close or its process gone, a seat switch (seen at a
// `state`, or by `held` at once, whatever the client sends: `err`
// "other_user") or a failed write. The capture is dropped on return (its
// child killed). Returns success when the client ended it with a request,
// OtherUser after a seat switch, else the read or write error.
std::expected<void, unix::IoError> capture_loop(const unix::Stream& conn,
                                                std::expected<capture::Kms, std::string> started,
                                                const unix::AdmittedPeer& client, const unix::SeatHold& held);

}  // namespace quillory_desktop_helper::linux::service
