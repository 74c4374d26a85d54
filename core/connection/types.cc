#include "core/connection/types.h"

#include "base/log/log.h"
#include "base/short_names.h"

namespace quillory_core::connection::types {

namespace pending {

bool same_target(const Delivery& a, const Delivery& b) {
  if (const auto* ra = std::get_if<Reply>(&a)) {
    const auto* rb = std::get_if<Reply>(&b);
    if (!rb) return false;
    const auto la = ra->signal.lock();
    return la && la == rb->signal.lock();
  }
  if (const auto* qa = std::get_if<QueueSender>(&a)) {
    const auto* qb = std::get_if<QueueSender>(&b);
    return qb && qa->budget && qa->budget == qb->budget;
  }
  return false;
}

}  // namespace pending

bool is_private_v4(const ip::address_v4& a) {
  const auto b = a.to_bytes();
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) || b[0] == 127 ||
         (b[0] == 169 && b[1] == 254);
}

namespace {

std::optional<ip::address_v4> as_v4(const ip::address& a) {
  const auto u = candidates::unmapped(a);
  if (u.is_v4()) return u.to_v4();
  return std::nullopt;
}

bool is_private(const ip::address& a) {
  const auto v4 = as_v4(a);
  return v4 && is_private_v4(*v4);
}

// The peer-reflexive check: only a public unicast IPv4 address can be a new
// port of the peer's public address.
bool reflexive_candidate(const ip::address_v4& a) {
  const auto b = a.to_bytes();
  if (is_private_v4(a)) return false;
  if (b[0] == 100 && (b[1] & 0xC0) == 64) return false;  // 100.64/10
  if ((b[0] & 0xF0) == 224) return false;                 // 224/4
  if (b[0] == 0 || b[0] >= 240) return false;              // also 0.0.0.0 and 255.255.255.255
  return true;
}

}  // namespace

bool SessionState::adopt_direct_path(const Endpoint& source) {
  const bool known = source == peer_addr || (candidates.lan && source == *candidates.lan) ||
                     (candidates.mapped && source == *candidates.mapped) ||
                     (ipv6_candidate && source == *ipv6_candidate);
  if (!known) return false;
  const bool keep_lan = direct_proven && is_private(peer_addr.address()) && !is_private(source.address());
  if (!keep_lan) peer_addr = source;
  relayed = false;
  direct_proven = true;
  return true;
}

bool SessionState::adopt_signed_path(const Endpoint& source) {
  if (adopt_direct_path(source)) return true;
  const auto v4 = as_v4(source.address());
  if (!v4 || !reflexive_candidate(*v4)) return false;
  if (!public_ip || !public_ip->is_v4() || public_ip->to_v4() != *v4) return false;
  static const auto log = quillory_base::log::get("quillory_core::connection::handlers");
  log->debug("punch: a peer-reflexive path (a new port of the public IP of the peer) (from={}:{})",
             source.address().to_string(), source.port());
  const bool keep_lan = direct_proven && is_private(peer_addr.address());
  if (!keep_lan) peer_addr = source;
  relayed = false;
  direct_proven = true;
  return true;
}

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
