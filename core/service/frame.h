#pragma once

// A service message as the one session payload that carries it, and the two
// send operations. FileBin, TermData and FwdData data messages go as binary
// frames (media.h builds them); every other message as its compact JSON text.
//
//   auto frame = service::into_frame(service::msg::Ping{});   // "Ping" with quotes
//   auto sent = co_await service::send(std::move(m), session_sink);
//
// The sends take the session end as a function object (the sink) that takes
// the frame bytes by value and returns an awaitable of std::expected<void, E>:
// a session's send_owned, or a session sender's. The result is the sink's,
// unchanged; nothing is retried and the message is consumed either way.
// Pure functions apart from the sink; any thread.

#include <concepts>
#include <functional>
#include <optional>
#include <utility>

#include "core/service/media.h"
#include "core/service/message.h"

namespace quillory_core::service {

// The frame of `m`. Cannot fail: the JSON writer cannot fail for these types.
Frame into_frame(Message&& m);
// The same bytes, for a message the caller keeps (copies only the bulk bytes
// of a binary frame once, into the frame).
Frame into_frame(const Message& m);

// The binary frame of a FileBin (kind 6), TermData (12) or FwdData (13) data
// message, with no spare capacity; nothing for every other data message,
// which goes as JSON.
std::optional<Frame> binary_frame(const wire::DataMsg& data);

// A session end that takes one frame, in any of the shapes the session
// types offer: a function object `sink(frame)`, a member `send_owned(frame)`
// (a session), a member `send(frame)` (a session transport), or a free
// `send_owned_payload(sink, frame)` found beside the sink's type (a session's
// cloneable sender). Each returns an awaitable of std::expected<void, E>.
template <class S>
concept FrameSink = std::invocable<S&, Frame> ||
                    requires(S& s, Frame f) { s.send_owned(std::move(f)); } ||
                    requires(S& s, Frame f) { s.send(std::move(f)); } ||
                    requires(S& s, Frame f) { send_owned_payload(s, std::move(f)); };

namespace internal {

template <FrameSink S>
auto hand_over(S& sink, Frame frame) {
  if constexpr (std::invocable<S&, Frame>) {
    return std::invoke(sink, std::move(frame));
  } else if constexpr (requires { sink.send_owned(std::move(frame)); }) {
    return sink.send_owned(std::move(frame));
  } else if constexpr (requires { sink.send(std::move(frame)); }) {
    return sink.send(std::move(frame));
  } else {
    return send_owned_payload(sink, std::move(frame));
  }
}

}  // namespace internal

// Frames `m` and hands the frame to the session's send. The awaitable
// completes once the session has sealed the frame and handed it to the
// network; `session` must outlive it.
template <FrameSink Session>
auto send(Message m, Session& session) {
  return internal::hand_over(session, into_frame(std::move(m)));
}

// The same through a cloneable send handle (the forwarders hold only that),
// taken by value.
template <FrameSink Sender>
auto send_via(Message m, Sender sender) {
  return internal::hand_over(sender, into_frame(std::move(m)));
}

}  // namespace quillory_core::service
