#pragma once

// The session transport of the password step and the viewer helpers over an
// established session of the peer node.
//
//   auto session = co_await node->connect_direct_with(addr, pinned, true);
//   service::NodeTransport t(*session);
//   auto pake = co_await auth::send_pake_start(t, SecretKind::Otp, typed, "");
//
// The Session must outlive the transport. Thread-safety as the Session's:
// concurrent sends, one receiver.

#include "core/connection/session.h"
#include "core/service/transport.h"

namespace quillory_core::service {

class NodeTransport final : public Transport {
 public:
  explicit NodeTransport(connection::session::Session& session) : session_(&session) {}

  boost::asio::awaitable<SendResult> send(Frame frame) override;
  boost::asio::awaitable<SendResult> send_then_rekey(Frame frame, crypto::SecretBytes<64> isk) override;
  void rekey(const crypto::SecretBytes<64>& isk) override;
  boost::asio::awaitable<std::optional<Frame>> recv() override;
  // The handshake hash while the keys can still take their one re-key.
  std::optional<SessionId32> pake_sid() const override;

 private:
  connection::session::Session* session_;
};

}  // namespace quillory_core::service
