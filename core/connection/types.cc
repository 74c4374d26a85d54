#include "core/connection/types.h"

namespace quillory_core::connection::types {

void QueueSender::push(Bytes payload) {
  const std::size_t n = payload.size();
  const std::size_t before = budget->queued_bytes.fetch_add(n);
  if (before + n > RecvBudget::kRecvQueueCap) {
    budget->queued_bytes.fetch_sub(n);
    budget->dropped.fetch_add(1);
    return;
  }
  if (!tx.try_send(std::move(payload))) budget->queued_bytes.fetch_sub(n);
}

bool Inner::accept_registration(std::uint32_t id, const quillory_proto::Token& token, bool e2e,
                                std::optional<std::string> new_auth_key) {
  const auto before = self_id;
  self_id = id;
  relay_token = token;
  e2e_required = e2e;
  if (new_auth_key) auth_key = std::move(new_auth_key);
  challenge.reset();
  register_error = kNoRegisterError;
  return before && *before != id;
}

}  // namespace quillory_core::connection::types
