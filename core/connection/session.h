#pragma once

// One end-to-end encrypted conversation with a peer, on top of the node: a
// pipe of opaque payloads. Sends seal with the session's AEAD state under a
// counter reserved in the node's session table and go straight to the peer
// or, while the session is relayed, inside a Relay message to the relay.
// Received payloads arrive on the session's own queue, in arrival order.
//
//   session::Session s = session::Session::open(node, id, std::move(state), peer_id, 0, false);
//   auto sent = co_await s.send_owned(std::move(frame));     // ConnError on failure
//   auto reply = co_await rt::timeout(clock, 5s, s.recv());  // nullopt: the entry is gone
//   auto tx = s.sender();                                    // for feature code
//   co_await session::send_owned_payload(tx, std::move(bytes));
//
// Dropping the Session retires its table entry: the removal is posted to the
// node's executor, from whatever thread the Session dies on. Sends through a
// remaining SessionSender then fail with DirectFailed.
//
// Thread-safety: any number of tasks may send on one session at once (each
// gets its own counter). recv() has one consumer, the Session's owner.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/rt/channel.h"
#include "base/rt/select.h"
#include "core/connection/error.h"
#include "core/connection/internal/node_inner.h"
#include "core/connection/node.h"
#include "core/connection/types.h"

namespace quillory_core::connection::session {

using Bytes = std::vector<std::uint8_t>;
using Endpoint = boost::asio::ip::udp::endpoint;

// A handle on one entry of the node's session table. Only the binding whose
// queue the entry feeds may read, send on or retire it, so an old binding never
// touches a new session that reuses its id.
class SessionBinding {
 public:
  SessionBinding(std::shared_ptr<node::Node> node, std::uint64_t session_id, types::QueueOwner owner)
      : node_(std::move(node)), session_id_(session_id), owner_(std::move(owner)) {}

  // The entry if it belongs to this binding; nullptr otherwise. Caller holds
  // the node's inner lock and passes the locked state.
  types::SessionState* state(types::Inner& inner) const;
  types::SessionState* state_mut(types::Inner& inner) const { return state(inner); }

  // Applies `fn(const SessionState&)` under the lock; nothing when the entry
  // is not this binding's.
  template <class F>
  auto read(F&& fn) const -> std::optional<decltype(fn(std::declval<const types::SessionState&>()))> {
    std::lock_guard lock(node::internal::InnerAccess::mutex(*node_));
    const auto* st = state(node::internal::InnerAccess::locked(*node_));
    if (!st) return std::nullopt;
    return fn(*st);
  }

  // Posts the removal of the entry (when it is this binding's) to the node's executor.
  void retire() const;

  const std::shared_ptr<node::Node>& node() const { return node_; }
  std::uint64_t session_id() const { return session_id_; }
  const types::QueueOwner& owner() const { return owner_; }

 private:
  std::shared_ptr<node::Node> node_;
  std::uint64_t session_id_;
  types::QueueOwner owner_;
};

// A cheap copy of a session's binding for feature code; it never retires.
struct SessionSender {
  SessionBinding binding;
};

// Where one datagram goes.
struct Direct {
  Endpoint addr;
};
struct ViaRelay {
  quillory_proto::Token token{};
  std::uint32_t id = 0;  // this node's device id
};
using SendPath = std::variant<Direct, ViaRelay>;

// Everything one send needs, taken under the inner lock and used outside it.
class SendSnapshot {
 public:
  // Reserves the next counter (kept even when this fails) and, with
  // `material`, re-keys the entry after copying the current key. Fails with
  // DirectFailed when the entry is gone or not the binding's, with
  // NotRegistered for a relayed session while the node is unregistered.
  static std::expected<SendSnapshot, ConnError> take_then_rekey(const SessionBinding& binding,
                                                                std::optional<std::span<const std::uint8_t>> material);
  static std::expected<SendSnapshot, ConnError> take(const SessionBinding& binding) {
    return take_then_rekey(binding, std::nullopt);
  }
  // Reserves `n` consecutive counters (n >= 1) for n datagrams sealed with
  // seal_nth; fails as take does.
  static std::expected<SendSnapshot, ConnError> take_many(const SessionBinding& binding, std::size_t n);

  // The datagram and its destination; `seal_owned` encrypts in place.
  std::pair<Bytes, Endpoint> seal_owned(Bytes payload) const;
  std::pair<Bytes, Endpoint> seal(std::span<const std::uint8_t> payload) const;
  // Frames already sealed bytes as Data (wrapped in Relay for the relay path).
  std::pair<Bytes, Endpoint> wrap(std::span<const std::uint8_t> sealed) const;
  // The datagram of the i-th of the reserved counters (i < reserved()).
  Bytes seal_nth(std::size_t i, Bytes payload) const;
  // Where every datagram of this snapshot goes.
  Endpoint destination() const;

  const SendPath& path() const { return path_; }
  std::uint64_t counter() const { return counter_; }
  std::size_t reserved() const { return reserved_; }

 private:
  SendSnapshot(SendPath path, std::uint64_t session_id, crypto::Session aead, std::uint64_t counter, Endpoint relay,
               std::size_t reserved = 1)
      : path_(std::move(path)), session_id_(session_id), crypto_(std::move(aead)), counter_(counter), relay_(relay),
        reserved_(reserved) {}
  static std::expected<SendSnapshot, ConnError> reserve(const SessionBinding& binding, std::size_t n,
                                                        std::optional<std::span<const std::uint8_t>> material);
  Bytes frame(std::uint64_t counter, std::span<const std::uint8_t> sealed) const;

  SendPath path_;
  std::uint64_t session_id_;
  crypto::Session crypto_;
  std::uint64_t counter_;
  Endpoint relay_;
  std::size_t reserved_;
};

// The send of Session::send_owned for a SessionSender.
boost::asio::awaitable<std::expected<void, ConnError>> send_owned_payload(SessionSender sender, Bytes payload);
// The send of Session::send_batch for a SessionSender.
boost::asio::awaitable<std::expected<void, ConnError>> send_batch_payloads(SessionSender sender,
                                                                           std::vector<Bytes> payloads);

class Session {
 public:
  // Enters `state` into the node's table under `session_id` (replacing any
  // entry there), with a fresh receive queue as its delivery, and returns the
  // Session that owns it. Used by the connect and accept paths.
  static Session open(std::shared_ptr<node::Node> node, std::uint64_t session_id, types::SessionState state,
                      std::uint32_t peer_id, std::uint32_t rate_cap_kbps, bool via_relay);
  // The Session over an entry that already delivers to the queue of `rx`
  // and `budget` (the connect and accept paths build the entry first).
  static Session adopt(SessionBinding binding, quillory_base::rt::Receiver<Bytes> rx,
                       std::shared_ptr<types::RecvBudget> budget, std::uint32_t peer_id, std::uint32_t rate_cap_kbps,
                       bool via_relay) {
    return Session(std::move(binding), std::move(rx), std::move(budget), peer_id, rate_cap_kbps, via_relay);
  }

  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Retires the entry (posted to the node's executor).
  ~Session();

  SessionSender sender() const { return SessionSender{*binding_}; }

  boost::asio::awaitable<std::expected<void, ConnError>> send_owned(Bytes payload);
  // Seals `payloads` under consecutive counters (reserved together, as if
  // sent one by one) and sends them in order with as few system calls as the
  // kernel allows. Nothing to send is a success. On failure the payloads
  // before the failing one were sent.
  boost::asio::awaitable<std::expected<void, ConnError>> send_batch(std::vector<Bytes> payloads);
  // Sends `payload` under the current key, then switches the entry to the
  // re-keyed state (protocol 6, once; otherwise no change).
  boost::asio::awaitable<std::expected<void, ConnError>> send_then_rekey(Bytes payload,
                                                                         std::vector<std::uint8_t> material);
  void rekey(std::span<const std::uint8_t> material);

  // The next payload; nullopt once the entry is gone and the queue drained.
  // Callers bound it with a time-out of their own.
  boost::asio::awaitable<std::optional<Bytes>> recv();
  // The next payload without waiting: Empty when none is queued yet, Closed
  // once the entry is gone and the queue drained. Same consumer as recv().
  std::expected<Bytes, quillory_base::rt::TryRecvError> try_recv();
  // True while a payload waits in the receive queue. Never waits; any thread.
  bool datagram_waiting() const { return rx_.size() > 0; }
  // The receive queue as a source of rt::first_ready (ready when a payload
  // waits or the session has closed); the Session must outlive the wait.
  quillory_base::rt::Ready ready() { return quillory_base::rt::Ready(rx_); }

  std::optional<quillory_proto::PublicKey> peer_pubkey() const;
  std::optional<Endpoint> peer_addr() const;
  // 5 or 6; 0 when the entry is gone.
  std::uint8_t protocol_version() const;
  // The protocol-6 handshake hash (the password step's session id); nothing
  // for protocol 5 or when the entry is gone.
  std::optional<std::array<std::uint8_t, 32>> handshake_hash() const;

  std::uint64_t session_id() const { return binding_->session_id(); }
  std::uint32_t peer_id() const { return peer_id_; }
  std::uint32_t rate_cap_kbps() const { return rate_cap_kbps_; }
  bool via_relay() const { return via_relay_; }
  // Payloads dropped because the queue was over its byte budget.
  std::uint64_t dropped_payloads() const { return budget_->dropped.load(); }
  const SessionBinding& binding() const { return *binding_; }

 private:
  Session(SessionBinding binding, quillory_base::rt::Receiver<Bytes> rx, std::shared_ptr<types::RecvBudget> budget,
          std::uint32_t peer_id, std::uint32_t rate_cap_kbps, bool via_relay)
      : binding_(std::move(binding)),
        rx_(std::move(rx)),
        budget_(std::move(budget)),
        peer_id_(peer_id),
        rate_cap_kbps_(rate_cap_kbps),
        via_relay_(via_relay) {}

  std::optional<SessionBinding> binding_;  // empty once moved from
  quillory_base::rt::Receiver<Bytes> rx_;
  std::shared_ptr<types::RecvBudget> budget_;
  std::uint32_t peer_id_;
  std::uint32_t rate_cap_kbps_;
  bool via_relay_;
};

// Removes an offered session from the node unless it is accepted. Holds the
// node weakly: a lease never keeps the node alive, and does nothing once the
// node is gone.
class IncomingLease {
 public:
  IncomingLease(std::weak_ptr<node::Node> node, std::uint64_t session_id, types::QueueOwner owner)
      : node_(std::move(node)), session_id_(session_id), owner_(std::move(owner)) {}
  IncomingLease(IncomingLease&& o) noexcept
      : node_(std::move(o.node_)), session_id_(o.session_id_), owner_(std::move(o.owner_)),
        armed_(std::exchange(o.armed_, false)) {}
  IncomingLease& operator=(IncomingLease&&) = delete;
  IncomingLease(const IncomingLease&) = delete;
  ~IncomingLease();

  // The node when it still exists; disarms the lease then.
  std::shared_ptr<node::Node> disarm();
  std::uint64_t session_id() const { return session_id_; }
  const types::QueueOwner& owner() const { return owner_; }

 private:
  std::weak_ptr<node::Node> node_;
  std::uint64_t session_id_;
  types::QueueOwner owner_;
  bool armed_ = true;
};

// A session offered by a peer and entered by the responder, waiting on the
// node's incoming queue. Dropping it unaccepted removes the session.
class IncomingSession {
 public:
  IncomingSession(quillory_base::rt::Receiver<Bytes> rx, std::shared_ptr<types::RecvBudget> budget,
                  IncomingLease lease, std::uint32_t peer_id, bool via_relay)
      : rx_(std::move(rx)), budget_(std::move(budget)), lease_(std::move(lease)), peer_id_(peer_id),
        via_relay_(via_relay) {}
  IncomingSession(IncomingSession&&) noexcept = default;
  IncomingSession& operator=(IncomingSession&&) = delete;

  // The Session that owns the entry from now on; nothing when the node is gone.
  std::optional<Session> accept() &&;

  std::uint64_t session_id() const { return lease_.session_id(); }
  std::uint32_t peer_id() const { return peer_id_; }
  bool via_relay() const { return via_relay_; }

 private:
  quillory_base::rt::Receiver<Bytes> rx_;
  std::shared_ptr<types::RecvBudget> budget_;
  IncomingLease lease_;
  std::uint32_t peer_id_;
  std::uint32_t rate_cap_kbps_ = 0;  // the responder never caps
  bool via_relay_;
};

}  // namespace quillory_core::connection::session

namespace quillory_core::connection::node {

// The node's bounded queue of offered sessions.
struct IncomingQueue {
  IncomingQueue() : IncomingQueue(quillory_base::rt::Channel<session::IncomingSession>::bounded(Node::kIncomingQueueCap)) {}
  quillory_base::rt::Sender<session::IncomingSession> tx;
  quillory_base::rt::Receiver<session::IncomingSession> rx;

 private:
  explicit IncomingQueue(std::pair<quillory_base::rt::Sender<session::IncomingSession>,
                                   quillory_base::rt::Receiver<session::IncomingSession>> p)
      : tx(std::move(p.first)), rx(std::move(p.second)) {}
};

}  // namespace quillory_core::connection::node
