#pragma once

// The node's shared state: registration, the session table and what one entry
// of it holds. Everything here lives behind the node's `inner` lock
// (node.h); the receive queue handles are the only parts that cross threads
// on their own.
//
//   std::lock_guard lock(node->inner_mutex());
//   types::Inner& inner = node->inner_locked();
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

// While an outbound handshake runs: the connect procedure's reply signal.
struct Reply {
  std::weak_ptr<quillory_base::rt::Notify> signal;
};

// Where arriving payloads of an entry go.
using Delivery = std::variant<std::monostate, Reply, QueueSender>;

// A copy of the delivery target, for handing a result to whoever waits.
using CompletionTarget = Delivery;
inline CompletionTarget target(const Delivery& d) { return d; }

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
};

// The content of an AuthRequired frame.
struct RegisterChallenge {
  bool password = false;
  bool totp = false;
  quillory_proto::Nonce nonce{};
};

// No relay error recorded.
inline constexpr std::uint8_t kNoRegisterError = 255;

struct Inner {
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
