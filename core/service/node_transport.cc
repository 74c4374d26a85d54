#include "core/service/node_transport.h"

namespace quillory_core::service {

boost::asio::awaitable<SendResult> NodeTransport::send(Frame frame) {
  co_return co_await session_->send_owned(std::move(frame));
}

boost::asio::awaitable<SendResult> NodeTransport::send_then_rekey(Frame frame, crypto::SecretBytes<64> isk) {
  std::vector<std::uint8_t> material(isk.span().begin(), isk.span().end());
  auto sent = co_await session_->send_then_rekey(std::move(frame), std::move(material));
  co_return sent;
}

void NodeTransport::rekey(const crypto::SecretBytes<64>& isk) { session_->rekey(isk.span()); }

boost::asio::awaitable<std::optional<Frame>> NodeTransport::recv() { co_return co_await session_->recv(); }

std::optional<SessionId32> NodeTransport::pake_sid() const {
  // The hash stays with the keys after their re-key; the exchange may only
  // run while that one re-key is still to come.
  auto sid = session_->binding().read([](const connection::types::SessionState& s) -> std::optional<SessionId32> {
    if (!s.crypto.rekey({}).has_value()) return std::nullopt;
    return s.crypto.handshake_hash();
  });
  return sid.value_or(std::nullopt);
}

}  // namespace quillory_core::service
