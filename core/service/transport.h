#pragma once

// What the password step (auth.h) and the viewer helpers (client_session.h)
// need of an established peer session: send a service frame, send one frame
// and re-key in the same step of the send path, re-key on its own, take the
// next received payload, and read the password exchange's session id while
// the session's keys still carry their protocol-6 handshake material.
//
//   class NodeTransport final : public service::Transport { … };  // over a node session
//   NodeTransport t(session);
//   auto pake = co_await auth::send_pake_start(t, kind, typed, "");
//
// The peer node's session implements it in production; tests pair two
// in-memory ends that seal and open every frame with real session keys.
//
// Thread-safety: implementations allow concurrent sends; recv() has a single
// consumer at a time. Every call may be made from any runtime task.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/connection/error.h"
#include "core/crypto/secret.h"
#include "core/service/media.h"

namespace quillory_core::service {

using connection::ConnError;

// Success, or the connection error of the failed send, passed on unchanged.
using SendResult = std::expected<void, ConnError>;
// The handshake hash of a protocol-6 session: the password exchange's sid.
using SessionId32 = std::array<std::uint8_t, 32>;

class Transport {
 public:
  virtual ~Transport() = default;

  // Seals `frame` under the current send key with the next counter and hands
  // it to the network. Completes once handed over, not once received.
  virtual boost::asio::awaitable<SendResult> send(Frame frame) = 0;

  // One step of the send path: reserve the next counter and copy the current
  // send state, re-key the session with `isk` (the password exchange's key;
  // no change when the session cannot re-key), then seal `frame` with the
  // copied old state and send it. Every later frame goes under the new keys.
  virtual boost::asio::awaitable<SendResult> send_then_rekey(Frame frame, crypto::SecretBytes<64> isk) = 0;

  // Under the session's lock: replaces its keys with their re-key by `isk`
  // when there is one (the old ones stay otherwise). Never waits.
  virtual void rekey(const crypto::SecretBytes<64>& isk) = 0;

  // The next received payload, in arrival order; nothing once the session
  // has ended and its queue is drained. No time-out of its own; cancellable.
  virtual boost::asio::awaitable<std::optional<Frame>> recv() = 0;

  // The handshake hash of the current keys while they still carry protocol-6
  // material; nothing for a protocol-5 session, one already re-keyed, or one
  // that has ended. Never waits.
  virtual std::optional<SessionId32> pake_sid() const = 0;
};

}  // namespace quillory_core::service
