// The host side of the node's handshakes: the hello gate, the responder for
// direct Hellos and relayed Incoming offers, the incoming queue and the
// handshake blob; also the dispatch of peer datagrams.

#include <cstring>

#include "base/compiler_bugs.h"
#include "base/log/log.h"
#include "base/short_names.h"
#include "core/connection/internal/relayed_blob.h"
#include "core/connection/node.h"
#include "core/connection/session.h"
#include "proto/probe.h"
#include "proto/v6.h"
#include "proto/wire.h"

QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN

namespace quillory_core::connection::node {

namespace proto = quillory_proto;
namespace wire = quillory_proto::wire;

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_core::connection::handlers");
  return log;
}

std::string show(const Endpoint& e) { return fmt::format("{}:{}", e.address().to_string(), e.port()); }

// Both IPv4 and equal, or both IPv6 with the same first 64 bits.
bool same_source(const ip::address& x, const ip::address& y) {
  const auto a = candidates::unmapped(x);
  const auto b = candidates::unmapped(y);
  if (a.is_v4() != b.is_v4()) return false;
  if (a.is_v4()) return a == b;
  const auto ab = a.to_v6().to_bytes();
  const auto bb = b.to_v6().to_bytes();
  return std::memcmp(ab.data(), bb.data(), 8) == 0;
}

bool same_endpoint(const Endpoint& a, const Endpoint& b) {
  if (a != b) return false;
  if (a.address().is_v6()) {
    // Flow information is part of the socket address the Hello came from.
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(a.data());
    const auto* sb = reinterpret_cast<const sockaddr_in6*>(b.data());
    return sa->sin6_flowinfo == sb->sin6_flowinfo;
  }
  return true;
}

Bytes hello_ack(std::uint64_t session, const proto::PublicKey& key, const proto::Salt& salt) {
  const auto p = proto::probe::hello_ack_packet(session, key, salt);
  return Bytes(p.begin(), p.end());
}

void put_v4(Bytes& b, std::size_t at, const Endpoint& e) {
  const auto a = e.address().to_v4().to_bytes();
  std::memcpy(b.data() + at, a.data(), 4);
  wire::put_be16(b.data() + at + 4, e.port());
}

}  // namespace

// ------------------------------------------------------------------ blob

Endpoint to_endpoint(const proto::SocketAddr& a) {
  if (a.family == proto::SocketAddr::Family::V4) {
    return Endpoint(ip::address_v4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]}), a.port);
  }
  return Endpoint(ip::address_v6(a.ip), a.port);
}

std::optional<internal::RelayedBlob> internal::read_relayed_blob(std::span<const std::uint8_t> blob,
                                                                 const Endpoint& from) {
  const auto prefix = candidates::split_handshake(blob);
  if (!prefix) return std::nullopt;
  RelayedBlob r;
  std::memcpy(r.key.data(), prefix->data(), 32);
  std::memcpy(r.salt.data(), prefix->data() + 32, 32);
  r.candidates = candidates::parse_candidates(blob, from);
  if (auto t = proto::v6::relay_tail(blob)) r.tail = TailView{t->kind, t->message};
  return r;
}

Bytes encode_handshake_with_tail(const proto::PublicKey& key, const proto::Salt& salt,
                                 const std::optional<Endpoint>& lan, const std::optional<Endpoint>& mapped,
                                 const std::optional<Endpoint>& v6, std::span<const std::uint8_t> tail) {
  constexpr std::size_t kMaxTail = 133;  // what fits a relay datagram's blob
  Bytes b(candidates::kV6End + kMaxTail, 0);
  std::memcpy(b.data(), key.data(), 32);
  std::memcpy(b.data() + 32, salt.data(), 32);
  std::size_t len = candidates::kPrefixBytes;
  if (lan && lan->address().is_v4()) {
    put_v4(b, candidates::kPrefixBytes, *lan);
    len = candidates::kLanEnd;
  }
  if (mapped && mapped->address().is_v4()) {
    put_v4(b, candidates::kLanEnd, *mapped);
    len = candidates::kMappedEnd;
  }
  b[candidates::kV6MarkerOffset] = 1;  // this system always signs punches
  len = candidates::kV6MarkerOffset + 1;
  if (v6 && v6->address().is_v6()) {
    const auto a = v6->address().to_v6().to_bytes();
    std::memcpy(b.data() + 77, a.data(), 16);
    wire::put_be16(&b[93], v6->port());
    len = candidates::kV6End;
  }
  if (!tail.empty() && tail.size() <= kMaxTail) {
    std::memcpy(b.data() + candidates::kV6End, tail.data(), tail.size());
    len = candidates::kV6End + tail.size();
  }
  b.resize(len);
  return b;
}

Bytes Node::handshake_frame_with_tail(const proto::Salt& salt, std::span<const std::uint8_t> tail) const {
  return encode_handshake_with_tail(identity_.public_key, salt, lan_candidate(), mapped_candidate(), v6_candidate(),
                                    tail);
}

Bytes Node::handshake_frame(const proto::Salt& salt, std::uint32_t self_id, const proto::Token& token,
                           std::uint64_t session) const {
  return answer_frame(self_id, token, session, handshake_frame_with_tail(salt, {}));
}

Bytes Node::answer_frame(std::uint32_t self_id, const proto::Token& token, std::uint64_t session,
                         std::span<const std::uint8_t> blob) {
  return proto::encode(proto::ClientMsg{proto::client::Answer{self_id, token, session, blob}});
}

// ------------------------------------------------------------------ dispatch

asio::awaitable<void> Node::dispatch_peer(const Endpoint& source, const proto::PeerMsg& msg,
                                          std::span<const std::uint8_t> datagram) {
  if (const auto* d = std::get_if<proto::peer::Data>(&msg)) {
    deliver(d->session, d->counter, d->ciphertext);
    co_return;
  }
  std::optional<TailView> tail;
  if (std::holds_alternative<proto::peer::Hello>(msg) || std::holds_alternative<proto::peer::HelloAck>(msg)) {
    if (auto t = proto::v6::direct_tail(datagram)) tail = TailView{t->kind, t->message};
  }
  if (const auto* a = std::get_if<proto::peer::HelloAck>(&msg)) {
    on_hello_ack(source, *a, tail);
    co_return;
  }
  if (const auto* h = std::get_if<proto::peer::Hello>(&msg)) {
    if (network_mode_ == config::NetworkMode::RelayOnly) {
      logger()->debug("inbound Hello refused: relay-only mode (session={}, from={})", h->session, show(source));
      co_return;
    }
    co_await on_hello(source, *h, tail);
    co_return;
  }
  if (network_mode_ == config::NetworkMode::RelayOnly) co_return;
  if (auto reply = on_probe(source, msg)) (void)co_await send_to(source, *reply);
}

// ------------------------------------------------------------------ hello gate

HelloVerdict Node::hello_gate(types::Inner& inner, std::uint64_t session, const Endpoint& source) const {
  if (inner.outbound.blocks_hello(session)) {
    logger()->warn("inbound Hello for an in-flight outbound connect_direct — dropping (possible MITM) (session={})",
                   session);
    return {};
  }
  if (auto it = inner.sessions.find(session); it != inner.sessions.end()) {
    if (!same_endpoint(source, it->second.peer_addr)) return {};
    return HelloVerdict{HelloVerdict::Kind::Resend, it->second.cached_reply, it->second.own_salt};
  }
  std::size_t total = 0;
  std::size_t same = 0;
  for (const auto& [id, st] : inner.sessions) {
    if (!st.source_ip) continue;
    ++total;
    if (same_source(*st.source_ip, source.address())) ++same;
  }
  if (total < kMaxDirectSessions && same < kMaxDirectSessionsPerSource) return {HelloVerdict::Kind::Admit, {}, {}};
  logger()->debug("inbound Hello over the session cap — dropping (session={}, from={})", session, show(source));
  return {};
}

asio::awaitable<void> Node::on_hello(const Endpoint& source, const proto::peer::Hello& h,
                                     std::optional<TailView> tail) {
  HelloVerdict verdict;
  {
    std::lock_guard lock(inner_mu_);
    verdict = hello_gate(inner_, h.session, source);
  }
  if (verdict.kind == HelloVerdict::Kind::Drop) co_return;
  if (verdict.kind == HelloVerdict::Kind::Resend) {
    const Bytes reply = verdict.cached_reply ? *verdict.cached_reply
                                             : hello_ack(h.session, identity_.public_key, verdict.own_salt);
    (void)co_await send_to(source, reply);
    co_return;
  }
  ResponderRoute route{false, source, {}, 0};
  co_await complete_responder(std::move(route), h.session, h.pubkey, h.salt, tail);
}

// ------------------------------------------------------------------ relayed offers

asio::awaitable<void> Node::on_incoming_offer(const proto::relay::Incoming& in) {
  const Endpoint from = to_endpoint(in.from_addr);
  auto blob = internal::read_relayed_blob(in.hello, from);
  if (!blob) {
    logger()->warn("incoming hello blob too short (session={})", in.session);
    co_return;
  }

  std::optional<Bytes> resend;
  {
    std::lock_guard lock(inner_mu_);
    if (auto it = inner_.sessions.find(in.session); it != inner_.sessions.end()) {
      if (inner_.self_id && inner_.relay_token) {
        resend = it->second.cached_reply
                     ? answer_frame(*inner_.self_id, *inner_.relay_token, in.session, *it->second.cached_reply)
                     : handshake_frame(it->second.own_salt, *inner_.self_id, *inner_.relay_token, in.session);
      } else {
        resend = Bytes{};
      }
    }
  }
  if (resend) {
    if (!resend->empty()) (void)co_await send_to(relay_addr_, *resend);
    co_return;
  }
  ResponderRoute route{true, from, std::move(blob->candidates), in.from};
  co_await complete_responder(std::move(route), in.session, blob->key, blob->salt, blob->tail);
}

// ------------------------------------------------------------------ responder

namespace {

struct Prepared {
  crypto::Session aead;
  std::optional<Bytes> cached_reply;  // v6 only
};

}  // namespace

asio::awaitable<void> Node::complete_responder(ResponderRoute route, std::uint64_t session,
                                               proto::PublicKey peer_key, proto::Salt peer_salt,
                                               std::optional<TailView> tail) {
  std::uint32_t self_id = 0;
  proto::Token token{};
  if (route.via_relay) {
    std::lock_guard lock(inner_mu_);
    if (!inner_.self_id || !inner_.relay_token) co_return;
    self_id = *inner_.self_id;
    token = *inner_.relay_token;
  }
  const proto::Salt own_salt = crypto::random_salt();
  std::optional<Prepared> prepared;
  if (v6_enabled() && tail) {
    const v6::noise::HandshakeContext ctx{session, route.via_relay ? route.from : 0, route.via_relay ? self_id : 0};
    const auto blob = candidates::prefix_of(peer_key, peer_salt);
    auto answer = v6::noise::respond_inner(identity_.secret.span(), ctx, blob, tail->kind, tail->message);
    if (!answer) {
      logger()->warn("v6 first message is not valid (error={}, session={}, from={})",
                     v6::noise::to_string(answer.error()), session, route.from);
      if (tail->kind == v6::noise::kPatternIK && answer.error() == v6::noise::NoiseError::InvalidMessage) {
        co_await send_v6_refusal(route, session);
      }
      co_return;
    }
    Bytes answer_tail;
    proto::v6::push_tail(answer_tail, tail->kind, answer->reply);
    Bytes reply;
    if (route.via_relay) {
      reply = handshake_frame_with_tail(own_salt, answer_tail);
    } else {
      reply = hello_ack(session, identity_.public_key, own_salt);
      reply.insert(reply.end(), answer_tail.begin(), answer_tail.end());
    }
    prepared = Prepared{crypto::Session::from_noise(answer->keys, crypto::Direction::Responder, clock_), std::move(reply)};
  } else {
    auto aead = identity_.session(peer_key, crypto::Direction::Responder, session, own_salt, peer_salt, clock_);
    if (!aead) {
      logger()->warn("{} (session={}, error={})",
                     route.via_relay ? "incoming hello with a bad peer key — dropping"
                                     : "inbound Hello with a bad peer key — dropping",
                     session, crypto::to_string(aead.error()));
      co_return;
    }
    prepared = Prepared{std::move(*aead), std::nullopt};
  }
  std::optional<crypto::Session> signing;
  if (route.via_relay && route.candidates.has_v6_section) signing = prepared->aead;

  auto [tx, rx] = rt::Channel<Bytes>::unbounded();
  auto budget = std::make_shared<types::RecvBudget>();
  types::QueueOwner owner{tx.downgrade(), budget};
  std::optional<types::SessionState> replaced;  // released after the lock
  {
    std::lock_guard lock(inner_mu_);
    if (!route.via_relay && hello_gate(inner_, session, route.addr).kind != HelloVerdict::Kind::Admit) co_return;
    types::SessionState st(route.addr, prepared->aead, peer_key, 0, route.via_relay);
    st.delivery = types::QueueSender{std::move(tx), budget};
    st.cached_reply = prepared->cached_reply;
    st.own_salt = own_salt;
    st.candidates = route.candidates.candidates;
    st.ipv6_candidate = route.candidates.v6;
    st.signed_punch = route.candidates.has_v6_section;
    if (route.via_relay) {
      st.public_ip = route.candidates.public_ip;
    } else {
      st.source_ip = route.addr.address();
    }
    if (auto it = inner_.sessions.find(session); it != inner_.sessions.end()) {
      replaced.emplace(std::move(it->second));
      inner_.sessions.erase(it);
    }
    inner_.sessions.emplace(session, std::move(st));
  }
  session::IncomingSession incoming(std::move(rx), budget, session::IncomingLease(weak_from_this(), session, owner),
                                    route.via_relay ? route.from : 0, route.via_relay);
  if (route.via_relay) {
    const Bytes frame = prepared->cached_reply ? answer_frame(self_id, token, session, *prepared->cached_reply)
                                               : handshake_frame(own_salt, self_id, token, session);
    (void)co_await send_to(relay_addr_, frame);
    if (network_mode_ != config::NetworkMode::RelayOnly) {
      if (signing && socket6_ && route.candidates.v6) spawn_v6_punch(session, *route.candidates.v6, *signing, false);
      spawn_responder_punch(session, route.addr, route.candidates.candidates, signing);
    }
  } else {
    const Bytes reply = prepared->cached_reply ? *prepared->cached_reply
                                               : hello_ack(session, identity_.public_key, own_salt);
    (void)co_await send_to(route.addr, reply);
    for (std::uint32_t r = 0; r < kProbeRounds; ++r) {
      const auto punch = proto::probe::punch_packet(session, r);
      (void)co_await send_to(route.addr, punch);
    }
  }
  queue_incoming(std::move(incoming));
}

asio::awaitable<void> Node::send_v6_refusal(const ResponderRoute& route, std::uint64_t session) {
  const proto::Salt fresh = crypto::random_salt();
  Bytes refusal;
  proto::v6::push_tail(refusal, proto::v6::kKindRefusal, {});
  if (route.via_relay) {
    std::optional<std::pair<std::uint32_t, proto::Token>> reg;
    {
      std::lock_guard lock(inner_mu_);
      if (inner_.self_id && inner_.relay_token) reg.emplace(*inner_.self_id, *inner_.relay_token);
    }
    if (!reg) co_return;
    const Bytes blob = handshake_frame_with_tail(fresh, refusal);
    (void)co_await send_to(relay_addr_, answer_frame(reg->first, reg->second, session, blob));
    co_return;
  }
  Bytes reply = hello_ack(session, identity_.public_key, fresh);
  reply.insert(reply.end(), refusal.begin(), refusal.end());
  (void)co_await send_to(route.addr, reply);
}

// ------------------------------------------------------------------ incoming queue

void Node::queue_incoming(session::IncomingSession incoming) {
  auto sent = incoming_->tx.try_send(std::move(incoming));
  if (sent) return;
  logger()->warn("incoming session queue refused a session — dropping it (full={})",
                 sent.error() == rt::TrySendError::Full);
  // `incoming` is still ours: dropping it here lets its lease retire the entry.
}

asio::awaitable<std::optional<session::IncomingSession>> Node::next_incoming() {
  auto queue = incoming_;
  co_return co_await queue->rx.recv();
}

}  // namespace quillory_core::connection::node
QUILLORY_GCC12_COROUTINE_FRAMES_END
