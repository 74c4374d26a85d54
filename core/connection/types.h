#pragma once

// The node's shared state: registration, the session table and what one entry
// of it holds. Everything here lives behind the node's `inner` lock
// (node.h); the receive queue handles are the only parts that cross threads
// on their own.
//
//   std::lock_guard lock(node::internal::InnerAccess::mutex(*node));   // internal/node_inner.h
//   types::Inner& inner = node::internal::InnerAccess::locked(*node);
//   if (auto it = inner.sessions.find(id); it != inner.sessions.end()) …
//
// Thread-safety: none of its own; guarded by the node.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/rt/channel.h"
#include "base/rt/sync.h"
#include "core/connection/candidates.h"
#include "core/crypto/session.h"
#include "core/v6/noise.h"
#include "proto/messages.h"

namespace quillory_core::connection::types {

using Endpoint = boost::asio::ip::udp::endpoint;
using Bytes = std::vector<std::uint8_t>;

// One session's queue of decrypted payloads: an unbounded channel with a byte
// budget. The receive loop never waits on it; what would go beyond the budget
// is dropped and counted, so a consumer that stops reading costs at most
// kRecvQueueCap bytes.
struct RecvBudget {
  // Generous: several seconds of a high-rate stream, far beyond what a
  // reading consumer ever lets pile up.
  static constexpr std::size_t kRecvQueueCap = 64 * 1024 * 1024;
  std::atomic<std::size_t> queued_bytes{0};
  std::atomic<std::uint64_t> dropped{0};
};

// The receive loop's end of a session queue.
struct QueueSender {
  quillory_base::rt::Sender<Bytes> tx;
  std::shared_ptr<RecvBudget> budget;

  // Queues `payload` unless the budget is spent (then drops and counts it) or
  // the queue is closed. Never waits.
  void push(Bytes payload);
};

// Identifies a session's own queue without keeping it open.
struct QueueOwner {
  quillory_base::rt::WeakSender<Bytes> tx;
  std::weak_ptr<RecvBudget> budget;
};

namespace pending {

// Shared by one outbound connect and the node's table of attempts. `notify`
// keeps one permit, so an answer that comes before the connect waits is not
// lost. The flags are sticky and wake nobody: the connect reads them when its
// wait runs out, to say why no answer was taken.
struct ReplySignal {
  quillory_base::rt::Notify notify;
  std::atomic<bool> mismatch{false};   // an answer carried another key than the pinned one
  std::atomic<bool> downgrade{false};  // a v5 answer from a peer known to speak v6
};

// While an outbound handshake runs: the connect procedure's reply signal.
struct Reply {
  std::weak_ptr<ReplySignal> signal;
};

// Where arriving payloads of an entry go.
using Delivery = std::variant<std::monostate, Reply, QueueSender>;

// A copy of the delivery target, for handing a result to whoever waits.
using CompletionTarget = Delivery;
inline CompletionTarget target(const Delivery& d) { return d; }

// Two targets are the same when they name the same signal or the same queue;
// an empty target equals nothing.
bool same_target(const Delivery& a, const Delivery& b);

}  // namespace pending

// One entry of the session table.
struct SessionState {
  // An entry without a delivery target yet (the owner sets it when it binds).
  SessionState(Endpoint peer, crypto::Session aead, quillory_proto::PublicKey peer_key, std::uint64_t first_counter,
               bool via_relay)
      : peer_addr(peer),
        crypto(std::move(aead)),
        peer_pubkey(peer_key),
        send_counter(first_counter),
        relayed(via_relay) {}

  pending::Delivery delivery;
  Endpoint peer_addr;
  crypto::Session crypto;
  quillory_proto::PublicKey peer_pubkey{};
  std::uint64_t send_counter = 0;
  candidates::Candidates candidates;
  bool relayed = false;
  // The handshake reply kept for re-sending, and this node's salt.
  std::optional<Bytes> cached_reply;
  quillory_proto::Salt own_salt{};
  // Path state: the peer's IPv6 candidate and public IP (from its blob and the
  // relay's view), whether probes to it are signed, whether a probe or an
  // acknowledgement has proven a direct path.
  std::optional<Endpoint> ipv6_candidate;
  std::optional<boost::asio::ip::address> public_ip;
  bool signed_punch = false;
  bool direct_proven = false;
  // The source of a direct Hello; only such entries count at the hello gate.
  std::optional<boost::asio::ip::address> source_ip;

  // Takes `source` as the direct path when it is the current path or one of
  // the peer's candidates; a proven private IPv4 path is kept against an IPv6
  // or public one. Returns false (and changes nothing) for any other source.
  bool adopt_direct_path(const Endpoint& source);
  // For a probe or acknowledgement whose tag was checked: also accepts a new
  // port at the peer's public IPv4 address (a peer-reflexive path). Returns
  // false for non-public addresses and for another IP.
  bool adopt_signed_path(const Endpoint& source);
};

// 10/8, 172.16/12, 192.168/16, 127/8, 169.254/16: the private set of the path rules.
bool is_private_v4(const boost::asio::ip::address_v4& a);

// The content of an AuthRequired frame.
struct RegisterChallenge {
  bool password = false;
  bool totp = false;
  quillory_proto::Nonce nonce{};
};

// No relay error recorded.
inline constexpr std::uint8_t kNoRegisterError = 255;

// The table of outbound connect attempts, where a connect and the receive
// loop meet: the connect registers what it waits for, the receive path records
// answers, punch acknowledgements, key mismatches and downgrades and wakes the
// connect. All members of an attempt are optional; an attempt left empty is
// removed at once. Lives in Inner, under the node's lock.
namespace outbound {

using pending::CompletionTarget;
using pending::ReplySignal;

struct HelloRecord {
  std::optional<quillory_proto::PublicKey> pinned;
  quillory_proto::Salt salt{};
  std::weak_ptr<ReplySignal> signal;
};

struct ReplySlot {
  bool answered = false;
  std::optional<CompletionTarget> target;  // the entry's delivery when the answer completed
  std::shared_ptr<ReplySignal> signal;     // the slot keeps the connect's signal alive
};

struct V6Slot {
  std::optional<v6::noise::Client> client;  // taken at most once
  std::weak_ptr<ReplySignal> signal;
  bool peer_uses_v6 = false;
};

struct PunchSlot {
  CompletionTarget target;
  std::shared_ptr<quillory_base::rt::Notify> notify;
};

struct RateCap {
  std::uint32_t kbps = 0;
  std::weak_ptr<ReplySignal> signal;
};

struct Attempt {
  std::optional<HelloRecord> hello;
  std::optional<std::weak_ptr<ReplySignal>> mismatch_signal;
  std::optional<ReplySlot> relay_reply;
  std::optional<ReplySlot> direct_reply;
  std::optional<V6Slot> v6_slot;
  std::optional<PunchSlot> punch;
  std::optional<RateCap> rate_cap;

  bool empty() const {
    return !hello && !mismatch_signal && !relay_reply && !direct_reply && !v6_slot && !punch && !rate_cap;
  }
};

// What consume_reply hands back.
struct TakenReply {
  bool answered = false;
  std::optional<CompletionTarget> target;
};

class Outbound {
 public:
  void begin(std::uint64_t id, bool direct, const quillory_proto::Salt& salt,
             std::optional<quillory_proto::PublicKey> pinned, const std::shared_ptr<ReplySignal>& signal);
  void begin_v6(std::uint64_t id, std::optional<v6::noise::Client> client, bool peer_uses_v6,
                const std::shared_ptr<ReplySignal>& signal);
  // True when an attempt has a hello or waits for a direct reply.
  bool blocks_hello(std::uint64_t id) const;
  // Absent without an attempt or hello; else the pinned key (itself optional).
  std::optional<std::optional<quillory_proto::PublicKey>> expected(std::uint64_t id) const;
  std::optional<quillory_proto::Salt> pending_salt(std::uint64_t id) const;
  void mark_mismatch(std::uint64_t id);
  void mark_downgrade(std::uint64_t id);
  // The answer was taken: drops hello and v6 slot, keeps the relay's rate cap.
  void commit(std::uint64_t id, bool relayed, std::uint32_t rate_cap_kbps);
  void notify_reply(std::uint64_t id, bool direct, std::optional<CompletionTarget> target);
  TakenReply consume_reply(std::uint64_t id, bool direct, const std::shared_ptr<ReplySignal>& signal);
  std::uint32_t take_rate_cap(std::uint64_t id, const std::shared_ptr<ReplySignal>& signal);
  void begin_punch(std::uint64_t id, std::shared_ptr<quillory_base::rt::Notify> notify, CompletionTarget target);
  void notify_punch(std::uint64_t id, const pending::Delivery& delivery);
  void end_punch(std::uint64_t id, const std::shared_ptr<quillory_base::rt::Notify>& notify);
  // Drops everything of the attempt that belongs to the connect with `signal`.
  void cancel(std::uint64_t id, const std::shared_ptr<ReplySignal>& signal, bool pinned,
              const CompletionTarget& target);

  Attempt* find(std::uint64_t id);
  bool contains(std::uint64_t id) const { return attempts_.contains(id); }
  std::size_t size() const { return attempts_.size(); }

 private:
  void prune(std::uint64_t id);
  std::map<std::uint64_t, Attempt> attempts_;
};

}  // namespace outbound

struct Inner {
  outbound::Outbound outbound;
  std::optional<std::string> auth_key;
  std::optional<std::uint32_t> self_id;
  std::map<std::uint64_t, SessionState> sessions;
  std::optional<RegisterChallenge> challenge;
  std::optional<quillory_proto::Token> relay_token;
  bool e2e_required = false;
  std::uint8_t register_error = kNoRegisterError;

  bool registered() const { return self_id && relay_token; }

  // Records a Registered answer. True exactly when an id was registered
  // before and it differs from `id`.
  bool accept_registration(std::uint32_t id, const quillory_proto::Token& token, bool e2e,
                           std::optional<std::string> new_auth_key);
};

}  // namespace quillory_core::connection::types
