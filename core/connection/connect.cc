// The initiator side of the node: rendezvous through the relay, the direct
// connect, and the completion of answers (PeerFound, HelloAck) against the
// table of outbound attempts.

#include <cstring>

#include "base/compiler_bugs.h"
#include "base/log/log.h"
#include "base/rt/recv_within.h"
#include "base/short_names.h"
#include "core/connection/internal/relayed_blob.h"
#include "core/connection/node.h"
#include "core/connection/punch.h"
#include "core/connection/session.h"
#include "proto/probe.h"
#include "proto/v6.h"

QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN

namespace quillory_core::connection::node {

namespace proto = quillory_proto;
using types::pending::ReplySignal;

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_core::connection::handlers");
  return log;
}

}  // namespace

// A running connect's handle on its attempt. Every way out of a connect that
// does not end in finish() runs the clean-up: the attempt's slots of this
// connect and a session entry that still delivers to it are removed.
// Thread: the connect's task; the node's lock is taken inside.
class PendingHandshake {
 public:
  PendingHandshake(std::shared_ptr<Node> node, std::uint64_t id, bool direct, const proto::Salt& salt,
                   std::optional<proto::PublicKey> pinned, std::optional<v6::noise::Client> client,
                   bool peer_uses_v6)
      : node_(std::move(node)), id_(id), signal_(std::make_shared<ReplySignal>()), pinned_(pinned.has_value()) {
    std::lock_guard lock(node_->inner_mu_);
    auto& out = node_->inner_.outbound;
    out.begin(id_, direct, salt, pinned, signal_);
    out.begin_v6(id_, std::move(client), peer_uses_v6, signal_);
  }
  PendingHandshake(const PendingHandshake&) = delete;
  PendingHandshake& operator=(const PendingHandshake&) = delete;
  ~PendingHandshake() {
    if (armed_) clear();
  }

  // The connect's wake-up for an answer, for a burst that ends on it.
  rt::Notify& reply_notify() { return signal_->notify; }

  // `woken`: the answer's notification was already taken (during the hello burst).
  asio::awaitable<std::expected<void, ConnError>> wait_reply(bool direct, std::uint32_t target,
                                                             bool woken = false) {
    const bool woke =
        woken || co_await rt::notified_within(node_->clock(), Node::kReplyWait, signal_->notify);
    if (woke) {
      if (direct) co_return std::expected<void, ConnError>{};
      std::optional<types::SessionState> dropped;
      {
        std::lock_guard lock(node_->inner_mu_);
        if (resolve(node_->inner_, false)) co_return std::expected<void, ConnError>{};
        dropped = clear_locked(node_->inner_);
      }
      co_return std::unexpected(ConnError::of(ConnErrorKind::DirectFailed));
    }
    clear();
    co_return std::unexpected(timeout_error(target, direct ? ConnError::of(ConnErrorKind::DirectFailed)
                                                           : ConnError::with_device(ConnErrorKind::TargetUnreachable,
                                                                                    target)));
  }

  ConnError timeout_error(std::uint32_t target, ConnError fallback) const {
    if (pinned_ && signal_->mismatch.load()) return ConnError::with_device(ConnErrorKind::IdentityChanged, target);
    if (signal_->downgrade.load()) return ConnError::with_device(ConnErrorKind::Downgrade, target);
    return fallback;
  }

  // The recorded answer still belongs to this connect.
  bool resolve(types::Inner& inner, bool direct) {
    const auto taken = inner.outbound.consume_reply(id_, direct, signal_);
    if (!taken.answered) return false;
    const bool reply_target = taken.target && std::holds_alternative<types::pending::Reply>(*taken.target);
    if (!direct && !reply_target) return false;
    auto it = inner.sessions.find(id_);
    if (it == inner.sessions.end()) return !direct;
    if (!taken.target || !types::pending::same_target(it->second.delivery, *taken.target)) return false;
    if (!direct) it->second.delivery = types::pending::Reply{signal_};
    return true;
  }

  bool attach_direct(types::Inner& inner, types::QueueSender sender) {
    if (!resolve(inner, true)) return false;
    auto it = inner.sessions.find(id_);
    if (it == inner.sessions.end()) return false;
    attach(it->second, std::move(sender));
    return true;
  }

  // (relayed as stored, rate cap), or nothing for DirectFailed.
  std::optional<std::pair<bool, std::uint32_t>> attach_relay(types::Inner& inner, bool relayed,
                                                             types::QueueSender sender) {
    const std::uint32_t cap = inner.outbound.take_rate_cap(id_, signal_);
    auto it = inner.sessions.find(id_);
    if (it == inner.sessions.end()) return std::pair{relayed, cap};
    if (!matches(it->second.delivery)) return std::nullopt;
    it->second.relayed = it->second.direct_proven ? false : relayed;
    const bool stored = it->second.relayed;
    attach(it->second, std::move(sender));
    return std::pair{stored, cap};
  }

  // True when no acknowledgement came in time.
  asio::awaitable<bool> await_punch(Endpoint primary, candidates::Candidates cands, std::optional<Endpoint> v6,
                                    std::optional<crypto::Session> signing) {
    auto notify = std::make_shared<rt::Notify>();
    {
      std::lock_guard lock(node_->inner_mu_);
      auto& inner = node_->inner_;
      auto it = inner.sessions.find(id_);
      if (it != inner.sessions.end() && matches(it->second.delivery)) inner.outbound.begin_punch(id_, notify, target());
    }
    if (signing && node_->has_ipv6_socket() && v6) node_->spawn_v6_punch(id_, *v6, *signing, true);
    const std::uint64_t id = id_;
    auto packet = [id, signing](std::uint32_t r) { return punch::probe_packet(id, r, signing); };
    // An acknowledgement during the burst ends it and the punching at once.
    const bool acked_early =
        co_await punch::send_probes_until(node_, packet, primary, cands, Node::kPunchInterval, *notify);
    const bool acked =
        acked_early || co_await rt::notified_within(node_->clock(), Node::kPunchAckWait, *notify);
    {
      std::lock_guard lock(node_->inner_mu_);
      node_->inner_.outbound.end_punch(id_, notify);
    }
    co_return !acked;
  }

  session::Session finish(std::uint32_t target, bool relayed, rt::Receiver<Bytes> rx,
                          std::shared_ptr<types::RecvBudget> budget, std::uint32_t cap) {
    armed_ = false;
    session::SessionBinding binding(node_, id_, types::QueueOwner{sender_->tx.downgrade(), budget});
    return session::Session::adopt(std::move(binding), std::move(rx), std::move(budget), target, cap, relayed);
  }

  // Returns the removed entry so that the caller drops it after the lock.
  std::optional<types::SessionState> clear_locked(types::Inner& inner) {
    armed_ = false;
    const auto mine = target();
    inner.outbound.cancel(id_, signal_, pinned_, mine);
    std::optional<types::SessionState> removed;
    auto it = inner.sessions.find(id_);
    if (it != inner.sessions.end() && matches(it->second.delivery)) {
      removed.emplace(std::move(it->second));
      inner.sessions.erase(it);
    }
    return removed;
  }

  void clear() {
    std::optional<types::SessionState> removed;
    std::lock_guard lock(node_->inner_mu_);
    removed = clear_locked(node_->inner_);
  }

  types::pending::CompletionTarget target() const {
    if (sender_) return *sender_;
    return types::pending::Reply{signal_};
  }
  bool matches(const types::pending::Delivery& d) const {
    return types::pending::same_target(d, target()) ||
           (sender_ && types::pending::same_target(d, types::pending::Reply{signal_}));
  }

  std::uint64_t id() const { return id_; }

 private:
  void attach(types::SessionState& st, types::QueueSender sender) {
    st.delivery = sender;
    sender_ = std::move(sender);
  }

  std::shared_ptr<Node> node_;
  std::uint64_t id_;
  std::shared_ptr<ReplySignal> signal_;
  bool pinned_;
  bool armed_ = true;
  std::optional<types::QueueSender> sender_;
};

namespace {

struct Channel {
  types::QueueSender sender;
  rt::Receiver<Bytes> rx;
  std::shared_ptr<types::RecvBudget> budget;
};

Channel make_channel() {
  auto [tx, rx] = rt::Channel<Bytes>::unbounded();
  auto budget = std::make_shared<types::RecvBudget>();
  return Channel{types::QueueSender{std::move(tx), budget}, std::move(rx), budget};
}

}  // namespace

// ------------------------------------------------------------------ direct connect

asio::awaitable<std::expected<session::Session, ConnError>> Node::connect_direct_with(
    Endpoint addr, std::optional<proto::PublicKey> pinned, bool peer_v6) {
  auto self = shared_from_this();
  const std::uint64_t id = new_session_id();
  const proto::Salt salt = crypto::random_salt();
  const auto hello_fixed = proto::probe::hello_packet(id, identity_.public_key, salt);
  Bytes hello(hello_fixed.begin(), hello_fixed.end());
  auto v6 = start_v6(pinned, v6::noise::HandshakeContext{id, 0, 0}, salt);
  std::optional<v6::noise::Client> client;
  if (v6) {
    hello.insert(hello.end(), v6->second.begin(), v6->second.end());
    client.emplace(std::move(v6->first));
  }
  PendingHandshake pending(self, id, true, salt, pinned, std::move(client), peer_v6 && v6_enabled());

  // The hello burst ends as soon as the answer is in.
  auto same = [hello](std::uint32_t) { return hello; };
  const bool answered =
      co_await punch::send_probes_until(self, same, addr, {}, kHelloInterval, pending.reply_notify());
  auto replied = co_await pending.wait_reply(true, 0, answered);
  if (!replied) co_return std::unexpected(replied.error());

  Channel ch = make_channel();
  bool attached = false;
  {
    std::lock_guard lock(inner_mu_);
    attached = pending.attach_direct(inner_, ch.sender);
  }
  if (!attached) co_return std::unexpected(ConnError::of(ConnErrorKind::DirectFailed));
  (void)co_await pending.await_punch(addr, {}, std::nullopt, std::nullopt);
  co_return pending.finish(0, false, std::move(ch.rx), ch.budget, 0);
}

// ------------------------------------------------------------------ rendezvous

asio::awaitable<std::expected<session::Session, ConnError>> Node::connect_with(
    proto::DeviceId target, std::optional<proto::PublicKey> pinned, bool peer_v6) {
  auto self = shared_from_this();
  std::uint32_t self_id = 0;
  proto::Token token{};
  {
    std::lock_guard lock(inner_mu_);
    if (!inner_.self_id || !inner_.relay_token) co_return std::unexpected(ConnError::of(ConnErrorKind::NotRegistered));
    self_id = *inner_.self_id;
    token = *inner_.relay_token;
  }
  const std::uint32_t target_id = target.value();
  const std::uint64_t id = new_session_id();
  const proto::Salt salt = crypto::random_salt();
  auto v6 = start_v6(pinned, v6::noise::HandshakeContext{id, self_id, target_id}, salt);
  Bytes tail;
  std::optional<v6::noise::Client> client;
  if (v6) {
    tail = std::move(v6->second);
    client.emplace(std::move(v6->first));
  }
  PendingHandshake pending(self, id, false, salt, pinned, std::move(client), peer_v6 && v6_enabled());

  const Bytes blob = handshake_frame_with_tail(salt, tail);
  const Bytes frame = proto::encode(proto::ClientMsg{proto::client::Connect{self_id, token, target_id, id, blob}});
  const auto sent = co_await send_to(relay_addr_, frame);
  if (!sent) co_return std::unexpected(ConnError::io_error(sent.error()));
  auto replied = co_await pending.wait_reply(false, target_id);
  if (!replied) co_return std::unexpected(replied.error());

  bool relayed = true;
  if (network_mode_ != config::NetworkMode::RelayOnly) {
    std::optional<Endpoint> peer;
    candidates::Candidates cands;
    std::optional<Endpoint> v6_cand;
    std::optional<crypto::Session> signing;
    {
      std::lock_guard lock(inner_mu_);
      auto it = inner_.sessions.find(id);
      if (it != inner_.sessions.end() && pending.matches(it->second.delivery)) {
        peer = it->second.peer_addr;
        cands = it->second.candidates;
        v6_cand = it->second.ipv6_candidate;
        if (it->second.signed_punch) signing = it->second.crypto;
      }
    }
    if (!peer) {
      pending.clear();
      co_return std::unexpected(ConnError::of(ConnErrorKind::DirectFailed));
    }
    const bool missed = co_await pending.await_punch(*peer, cands, v6_cand, signing);
    if (missed && network_mode_ == config::NetworkMode::P2pOnly) {
      pending.clear();
      co_return std::unexpected(ConnError::of(ConnErrorKind::DirectFailed));
    }
    relayed = missed;
  }
  Channel ch = make_channel();
  std::optional<std::pair<bool, std::uint32_t>> attached;
  {
    std::lock_guard lock(inner_mu_);
    attached = pending.attach_relay(inner_, relayed, ch.sender);
  }
  if (!attached) {
    pending.clear();
    co_return std::unexpected(ConnError::of(ConnErrorKind::DirectFailed));
  }
  co_return pending.finish(target_id, attached->first, std::move(ch.rx), ch.budget, attached->second);
}

// ------------------------------------------------------------------ answers

namespace {

struct V6Outcome {
  bool refuse = false;
  std::optional<crypto::Session> aead;  // set for a v6 session
};

}  // namespace

bool Node::complete_initiator(types::Inner& inner, std::uint64_t session, const proto::PublicKey& key,
                              const proto::Salt& salt, std::optional<TailView> tail, const AnswerRoute& route) {
  auto& out = inner.outbound;
  const bool direct = !route.via_relay;
  auto* attempt = out.find(session);
  if (attempt && attempt->hello && attempt->hello->pinned && *attempt->hello->pinned != key) {
    logger()->warn("{} (session={})",
                   direct ? "HelloAck pubkey != expected (pinned) key — dropping (possible MITM)"
                          : "PeerFound pubkey != expected (pinned) key — dropping (relay/MITM identity mismatch)",
                   session);
    out.mark_mismatch(session);
    return false;
  }
  if (!attempt || !attempt->hello) {
    logger()->warn("{} (session={})",
                   direct ? "HelloAck for an unknown/expired direct connect" : "PeerFound for an unknown/expired connect",
                   session);
    return false;
  }
  const proto::Salt own_salt = attempt->hello->salt;
  const auto signal = attempt->hello->signal;

  std::optional<crypto::Session> aead;
  auto& slot = attempt->v6_slot;
  const bool v6_answer = slot && slot->client && tail;
  if (slot && !v6_answer) {
    if (slot->peer_uses_v6) {
      logger()->warn("v5 answer from a host that uses v6 — refused (downgrade) (session={})", session);
      out.mark_downgrade(session);
      return false;
    }
  } else if (v6_answer) {
    if (tail->kind == proto::v6::kKindRefusal) {
      logger()->warn("the host refused the v6 handshake — dropping (session={})", session);
      return false;
    }
    v6::noise::Client client = std::move(*slot->client);
    slot->client.reset();
    if (tail->kind != client.pattern()) {
      logger()->warn("v6 answer with another pattern — dropping (session={})", session);
      return false;
    }
    auto keys = std::move(client).finish(tail->message);
    if (!keys) {
      logger()->warn("v6 answer is not valid — dropping (session={}, error={})", session,
                     v6::noise::to_string(keys.error()));
      return false;
    }
    if (keys->remote_static != key) {
      logger()->warn("v6 answer: the Noise key is not the clear key — dropping (session={})", session);
      return false;
    }
    aead = crypto::Session::from_noise(*keys, crypto::Direction::Initiator, clock_);
  }
  if (!aead) {
    auto v5 = identity_.session(key, crypto::Direction::Initiator, session, own_salt, salt, clock_);
    if (!v5) {
      logger()->warn("answer with a bad peer key — dropping (session={}, error={})", session,
                     crypto::to_string(v5.error()));
      return false;
    }
    aead = std::move(*v5);
  }

  types::SessionState st(route.addr, std::move(*aead), key, 0, route.via_relay);
  st.delivery = types::pending::Reply{signal};
  st.own_salt = own_salt;
  if (route.via_relay) {
    st.candidates = route.candidates.candidates;
    st.ipv6_candidate = route.candidates.v6;
    st.signed_punch = route.candidates.has_v6_section;
    st.public_ip = route.candidates.public_ip;
  }
  inner.sessions.erase(session);
  inner.sessions.emplace(session, std::move(st));
  out.commit(session, route.via_relay, route.via_relay ? route.rate_cap_kbps : 0);
  return true;
}

void Node::on_hello_ack(const Endpoint& source, const proto::peer::HelloAck& h, std::optional<TailView> tail) {
  std::optional<types::SessionState> evicted;  // released after the lock
  std::lock_guard lock(inner_mu_);
  auto& inner = inner_;
  auto it = inner.sessions.find(h.session);
  if (it != inner.sessions.end()) {
    const auto expected = inner.outbound.expected(h.session);
    if (expected && *expected && **expected != it->second.peer_pubkey) {
      logger()->warn("HelloAck: existing session peer_pubkey != pinned expected key — evicting (possible MITM) (session={})",
                     h.session);
      evicted.emplace(std::move(it->second));
      inner.sessions.erase(it);
      inner.outbound.mark_mismatch(h.session);
      return;
    }
  } else if (!complete_initiator(inner, h.session, h.pubkey, h.salt, tail, AnswerRoute{false, source, {}, 0})) {
    return;
  }
  auto now = inner.sessions.find(h.session);
  std::optional<types::pending::CompletionTarget> target;
  if (now != inner.sessions.end()) target = types::pending::target(now->second.delivery);
  inner.outbound.notify_reply(h.session, true, std::move(target));
}

void Node::on_peer_found(const proto::relay::PeerFound& pf) {
  const Endpoint peer = to_endpoint(pf.target_addr);
  auto blob = internal::read_relayed_blob(pf.answer, peer);
  if (!blob) {
    logger()->warn("PeerFound answer blob too short (session={})", pf.session);
    return;
  }
  std::lock_guard lock(inner_mu_);
  const AnswerRoute route{true, peer, std::move(blob->candidates), pf.rate_cap_kbps};
  if (!complete_initiator(inner_, pf.session, blob->key, blob->salt, blob->tail, route)) return;
  auto it = inner_.sessions.find(pf.session);
  std::optional<types::pending::CompletionTarget> target;
  if (it != inner_.sessions.end()) target = types::pending::target(it->second.delivery);
  inner_.outbound.notify_reply(pf.session, false, std::move(target));
}

}  // namespace quillory_core::connection::node
QUILLORY_GCC12_COROUTINE_FRAMES_END
