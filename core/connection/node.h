#pragma once

// The process's one UDP endpoint toward the relay and toward peers. The node
// binds its primary socket (and, beside an IPv4 one, an IPv6-only socket on
// the same port), registers at the relay, keeps the registration alive with a
// heartbeat every 10 seconds, and runs one receive loop per socket that turns
// relay frames into registration state and session datagrams into plaintext
// on the sessions' queues (session.h).
//
//   auto node = node::Node::bind_with_identity_creds(runtime, bind_addr, relay_addr, identity,
//                                                    creds, device_name, NetworkMode::Auto);
//   if (!node) return fail(node.error());
//   auto id = co_await (*node)->register_at_relay();   // DeviceId or ConnError
//
// Opening sessions: a viewer connects by device id through the relay's
// rendezvous (with hole punching) or straight to a LAN address; a host takes
// what peers offer from its incoming queue.
//
//   auto s = co_await node->connect_with(target, pinned_key, peer_uses_v6);   // Session or ConnError
//   auto s = co_await node->connect_direct_with(lan_addr, pinned_key, true);
//   while (auto offer = co_await node->next_incoming())
//     if (auto s = std::move(*offer).accept()) serve(std::move(*s));
//
// Ownership: held by std::shared_ptr; the node's own tasks (receive loops,
// heartbeat) hold weak references only and end when the last owner lets go.
// The Runtime and the Clock passed to bind must outlive the node.
//
// Locks: `inner` (registration, sessions) and then `creds`, never the other
// way round. Both are std::mutex held for a few statements, never across a
// co_await, a send or a wait; `mapped`, `heartbeat` and `v6_send` are leaf
// locks. `inner` is private to the connection module: the node's own files
// and the sessions reach it through internal/node_inner.h.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/rt/clock.h"
#include "base/rt/runtime.h"
#include "base/rt/shared_task_set.h"
#include "base/rt/sync.h"
#include "base/rt/task.h"
#include "core/config.h"
#include "core/connection/candidates.h"
#include "core/connection/error.h"
#include "core/connection/types.h"
#include "core/crypto/identity.h"
#include "core/portmap/node.h"
#include "core/v6/noise.h"
#include "proto/device_id.h"
#include "proto/messages.h"

namespace quillory_core::connection::session {
class Session;
class IncomingSession;
}  // namespace quillory_core::connection::session

namespace quillory_core::connection::node {

struct IncomingQueue;  // session.h
class Node;

namespace internal {
struct InnerAccess;  // internal/node_inner.h
}  // namespace internal

using Endpoint = boost::asio::ip::udp::endpoint;
using UdpSocket = boost::asio::ip::udp::socket;
using Bytes = std::vector<std::uint8_t>;

// Relay credentials, replaced as a whole.
struct RelayCreds {
  std::optional<std::string> relay_key{};  // access key for this relay
  std::optional<std::string> password{};   // relay password
  std::optional<std::string> totp{};       // current two-factor code
  std::optional<quillory_proto::PublicKey> server_key{};  // the relay server's X25519 key
};

// Highest protocol version: 5 when QUILLORY_V6 is exactly "0", else 6.
std::uint8_t default_max_version();

// A random session id below 2^53.
std::uint64_t new_session_id();

// An IPv6-only UDP socket on [::]:`port` (then any port); nothing when
// QUILLORY_IPV6 is exactly "0" or both binds fail (logged at info level).
std::shared_ptr<UdpSocket> bind_v6(const boost::asio::any_io_executor& ex, std::uint16_t port);

// The hello gate's answer for one direct Hello.
struct HelloVerdict {
  enum class Kind : std::uint8_t { Drop, Resend, Admit };
  Kind kind = Kind::Drop;
  std::optional<Bytes> cached_reply;  // Resend
  quillory_proto::Salt own_salt{};    // Resend
};

// A v6 tail as read from a datagram or blob (views it).
struct TailView {
  std::uint8_t kind = 0;
  std::span<const std::uint8_t> message;
};

// How an offer reached the responder: a direct Hello from `addr`, or an
// Incoming from the relay (`addr` the initiator as the relay saw it).
struct ResponderRoute {
  bool via_relay = false;
  Endpoint addr;
  candidates::ParsedCandidates candidates{};
  std::uint32_t from = 0;  // the initiator's device id; 0 for a direct Hello
};

// How an answer reached the initiator: a HelloAck from `addr`, or a PeerFound
// (`addr` the peer as the relay saw it).
struct AnswerRoute {
  bool via_relay = false;
  Endpoint addr;
  candidates::ParsedCandidates candidates{};
  std::uint32_t rate_cap_kbps = 0;
};

// The socket address a relay frame carries.
Endpoint to_endpoint(const quillory_proto::SocketAddr& a);

// The handshake blob: key, salt, the IPv4 LAN and mapped candidates, the
// marker byte (always), the IPv6 candidate, then a tail of 1 to 133 bytes
// (a longer one is left out). Ports big-endian. Never fails.
Bytes encode_handshake_with_tail(const quillory_proto::PublicKey& key, const quillory_proto::Salt& salt,
                                 const std::optional<Endpoint>& lan, const std::optional<Endpoint>& mapped,
                                 const std::optional<Endpoint>& v6, std::span<const std::uint8_t> tail);

class Node : public std::enable_shared_from_this<Node>, public quillory_core::portmap::MappingNode {
 public:
  // The kernel buffers asked for on both sockets: room for bursts of video
  // while a receive task is busy with a handshake.
  static constexpr int kSocketBufferBytes = 4 * 1024 * 1024;
  // How long one Register waits for its answer.
  static constexpr std::chrono::seconds kRegisterWait{3};
  // Keeps the relay's registration (and NAT bindings toward it) alive.
  static constexpr std::chrono::seconds kHeartbeatInterval{10};
  // A run ends with RelayAuthFailed at the challenge after this many Registers.
  static constexpr std::uint8_t kMaxRegisterSends = 3;
  // Largest datagram read; UDP cannot carry more.
  static constexpr std::size_t kRecvBufferBytes = 65536;
  // Pause after an unexpected receive error, so a broken socket cannot spin.
  static constexpr std::chrono::milliseconds kRecvErrorPause{50};
  // Datagrams a receive loop handles in a row before it lets other tasks run.
  static constexpr std::uint64_t kRecvYieldEvery = 64;
  // Datagrams one receive system call takes at most (recvmmsg), and one send
  // system call gives the kernel at most (sendmmsg): a burst of video moves
  // in a few calls instead of one per datagram.
  static constexpr std::size_t kRecvBatch = 32;
  static constexpr std::size_t kSendBatch = 64;
  // Where the kernel offers UDP segmentation offload, a run of equal-sized
  // datagrams to one destination goes down the stack as one buffer of at
  // most this many segments and bytes (the kernel's own limits), and the
  // sockets take coalesced runs back (split again by the receive loop).
  static constexpr std::size_t kMaxGsoSegments = 64;
  static constexpr std::size_t kMaxGsoBytes = 65000;
  static constexpr std::uint16_t kRegisterVersion = 6;
  static constexpr std::uint16_t kOldRegisterVersion = 5;
  // Offered sessions waiting for the host's accept loop.
  static constexpr std::size_t kIncomingQueueCap = 64;
  // Hello-gate caps for sessions made from direct Hellos (unauthenticated
  // peers): in all, and per IPv4 address or IPv6 /64.
  static constexpr std::size_t kMaxDirectSessions = 64;
  static constexpr std::size_t kMaxDirectSessionsPerSource = 8;
  // How long a connect waits for its answer.
  static constexpr std::chrono::seconds kReplyWait{3};
  // How long a connect waits for a punch acknowledgement after its burst.
  static constexpr std::chrono::milliseconds kPunchAckWait{800};
  // Probe bursts: four rounds; punches 20 ms apart, the direct hello 40 ms.
  static constexpr std::uint32_t kProbeRounds = 4;
  static constexpr std::chrono::milliseconds kPunchInterval{20};
  static constexpr std::chrono::milliseconds kHelloInterval{40};
  // IPv6 punches go out with this hop limit first: enough to open the local
  // firewall, too few to bother the peer's network.
  static constexpr int kV6PunchHopLimit = 3;

  // Binds the primary socket on `bind_addr` (and an IPv6 socket beside an
  // IPv4 one), then starts the receive loops. Returns the I/O error of
  // creating or binding the primary socket or reading its port.
  static std::expected<std::shared_ptr<Node>, std::error_code> bind_with_identity_creds(
      quillory_base::rt::Runtime& runtime, const Endpoint& bind_addr, const Endpoint& relay_addr,
      crypto::Identity identity, RelayCreds creds, std::string device_name, config::NetworkMode network_mode,
      quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // One registration run: at most four Registers (the first, then one per
  // answered challenge or version fallback), each waiting 3 s for an answer.
  // Returns the device id, or RelayTimeout, IncompatibleVersion,
  // RelayAuthRequired, RelayAuthFailed, Io. Starts the heartbeat on success.
  // (`register` is a reserved word in C++.)
  boost::asio::awaitable<std::expected<quillory_proto::DeviceId, ConnError>> register_at_relay();

  std::optional<quillory_proto::DeviceId> self_id() const;
  // Wakes every registration waiter and stores one wake-up for the next.
  void wake_registration();

  std::expected<Endpoint, std::error_code> local_addr() const override;
  // Local address of the IPv6 socket; nothing without one.
  std::optional<Endpoint> local_addr6() const;
  bool has_ipv6_socket() const { return socket6_ != nullptr; }
  // The primary socket, for tasks that must not keep the node alive.
  std::weak_ptr<UdpSocket> primary_socket() const { return socket_; }
  // True until the kernel has refused a segmented send (batches then go on
  // one datagram per message).
  bool segmenting_sends() const { return gso_.load(std::memory_order_relaxed); }

  std::uint8_t max_version() const { return max_version_; }
  // Protocol version 6 allowed (nothing to do with IPv6).
  bool v6_enabled() const { return max_version_ > 5; }
  // The version a Register carries now.
  std::uint16_t register_version() const;
  // Falls back to registering with version 5; false if already below 6.
  bool use_old_register_version();

  void set_relay_creds(RelayCreds creds);
  // A proof carrying only the relay key (zero nonce); nothing without a key.
  std::optional<quillory_proto::AuthProof> key_only_proof() const;
  // The answer to a challenge with `nonce`: password proof, else key proof
  // toward the server key, else none; the code and the relay key copied.
  quillory_proto::AuthProof build_auth_proof(const quillory_proto::Nonce& nonce) const;
  // An encoded Register with this node's version, key and name.
  Bytes register_frame(std::optional<quillory_proto::AuthProof> auth) const;

  // A Noise initiator (IK toward `pinned`, IX without) and its v6 tail;
  // nothing when protocol 6 is off or the start fails (logged).
  std::optional<std::pair<v6::noise::Client, Bytes>> start_v6(std::optional<quillory_proto::PublicKey> pinned,
                                                             const v6::noise::HandshakeContext& ctx,
                                                             const quillory_proto::Salt& salt) const;

  // Sends one datagram: native IPv6 destinations over the IPv6 socket when
  // there is one, everything else QoS-marked over the primary socket. Waits
  // while the socket would block; returns any other error.
  boost::asio::awaitable<std::expected<std::size_t, std::error_code>> send_to(Endpoint destination,
                                                                              std::span<const std::uint8_t> data);

  // Sends `datagrams` in order to one destination (the socket chosen as for
  // send_to) with one system call per kSendBatch of them, waiting while the
  // socket would block. The number sent, or the error that stopped the batch
  // (the datagrams before it were sent).
  boost::asio::awaitable<std::expected<std::size_t, std::error_code>> send_batch_to(
      Endpoint destination, std::span<const std::span<const std::uint8_t>> datagrams);

  // Payloads the receive loop has opened and not yet queued: they go to
  // their sessions' queues together once a batch is read, so a waiting
  // consumer wakes once per batch rather than once per datagram.
  using Opened = std::vector<std::pair<types::QueueSender, Bytes>>;

  // The receive loop's fast path: a peer Data datagram (not from the relay)
  // is opened here without a coroutine step and its payload added to
  // `opened`; true when it was one (opened or dropped), false for everything
  // handle_datagram must see.
  bool deliver_if_data(const Endpoint& source, std::span<const std::uint8_t> datagram, Opened& opened);

  // Classifies, decodes and handles one datagram (the receive loop's step).
  boost::asio::awaitable<void> handle_datagram(Endpoint source, std::span<const std::uint8_t> datagram);

  // Own candidates: the LAN address the default route would use, a global
  // IPv6 address of the IPv6 socket, the port-mapped address.
  std::optional<Endpoint> lan_candidate() const override;
  std::optional<Endpoint> v6_candidate() const;
  std::optional<Endpoint> mapped_candidate() const;
  void set_mapped_candidate(std::optional<Endpoint> addr) override;

  // ---- outbound connects (connect.cc). Each needs the node held by a shared_ptr.

  // Rendezvous through the relay: Connect, at most 3 s for PeerFound, then a
  // punch (unless relay-only) with 0.8 s for an acknowledgement. Returns a
  // direct or relayed Session; NotRegistered, Io, TargetUnreachable (no
  // answer), IdentityChanged (only answers with another key than `pinned`),
  // Downgrade (only v5 answers though `peer_v6`), DirectFailed (p2p-only and
  // no acknowledgement, or the answer no longer this connect's). Dropping the
  // connect at any point removes its attempt and any half-built entry.
  boost::asio::awaitable<std::expected<session::Session, ConnError>> connect_with(
      quillory_proto::DeviceId target, std::optional<quillory_proto::PublicKey> pinned, bool peer_v6);
  // Direct connect to `addr`: four Hellos 40 ms apart, at most 3 s for the
  // HelloAck. Errors as above with device id 0, DirectFailed for no answer.
  boost::asio::awaitable<std::expected<session::Session, ConnError>> connect_direct_with(
      Endpoint addr, std::optional<quillory_proto::PublicKey> pinned, bool peer_v6);

  // ---- incoming sessions (responder.cc)

  // The next offered session; nothing once the node is shutting down.
  // One consumer (the host's accept loop).
  boost::asio::awaitable<std::optional<session::IncomingSession>> next_incoming();

  // The whole responder for one offer; every failure ends in a log line or in silence.
  boost::asio::awaitable<void> complete_responder(ResponderRoute route, std::uint64_t session,
                                                  quillory_proto::PublicKey peer_key, quillory_proto::Salt peer_salt,
                                                  std::optional<TailView> tail);
  // This node's blob (key, `salt`, its candidates, `tail`; no frame).
  Bytes handshake_frame_with_tail(const quillory_proto::Salt& salt, std::span<const std::uint8_t> tail) const;
  static Bytes answer_frame(std::uint32_t self_id, const quillory_proto::Token& token, std::uint64_t session,
                            std::span<const std::uint8_t> blob);

  // IPv6 send with an optional temporary hop limit; "address not available"
  // without an IPv6 socket.
  boost::asio::awaitable<std::expected<std::size_t, std::error_code>> send6(Endpoint destination,
                                                                            std::span<const std::uint8_t> data,
                                                                            std::optional<int> hop_limit);
  // Punch tasks of the responder (and the initiator's IPv6 one), kept with
  // the node's other short tasks: they end with the node.
  void spawn_responder_punch(std::uint64_t session, Endpoint primary, candidates::Candidates cands,
                             std::optional<crypto::Session> signing);
  void spawn_v6_punch(std::uint64_t session, Endpoint destination, crypto::Session signing, bool full);

  // The traffic class currently set on the primary socket (read back).
  std::expected<int, std::error_code> traffic_class() const;
  const candidates::QosMarker& qos() const { return qos_; }

  // Signalled when a Registered answer changes the device id / when the relay
  // refuses this version after registration; one waiter each.
  std::shared_ptr<quillory_base::rt::Notify> id_changed() const { return id_changed_; }
  std::shared_ptr<quillory_base::rt::Notify> version_refused() const { return version_refused_; }

  // Entries in the session table (direct, relayed and half-built ones), and
  // whether `session` has one; connects still waiting for their answer.
  // Each takes the inner lock briefly.
  std::size_t session_count() const;
  bool has_session(std::uint64_t session) const;
  std::size_t connects_in_flight() const;

  const Endpoint& relay_addr() const { return relay_addr_; }
  const crypto::Identity& identity() const { return identity_; }
  config::NetworkMode network_mode() const { return network_mode_; }
  const boost::asio::any_io_executor& executor() const { return ex_; }
  quillory_base::rt::Clock& clock() const { return clock_; }

 private:
  Node(quillory_base::rt::Runtime& runtime, Endpoint relay_addr, std::shared_ptr<UdpSocket> socket,
       std::shared_ptr<UdpSocket> socket6, crypto::Identity identity, RelayCreds creds, std::string device_name,
       config::NetworkMode network_mode, quillory_base::rt::Clock& clock);

  struct RegisterStep;
  boost::asio::awaitable<bool> wait_for_answer(quillory_base::rt::Clock::time_point deadline);
  RegisterStep check_registration(std::uint8_t sends);
  void ensure_heartbeat();

  boost::asio::awaitable<void> dispatch_peer(const Endpoint& source, const quillory_proto::PeerMsg& msg,
                                             std::span<const std::uint8_t> datagram);
  boost::asio::awaitable<void> dispatch_relay(const quillory_proto::RelayFrame& frame);
  void on_registered(const quillory_proto::relay::Registered& r);
  boost::asio::awaitable<void> on_registration_error(const quillory_proto::relay::Error& e);
  boost::asio::awaitable<void> on_registration_challenge(const quillory_proto::relay::AuthRequired& c);
  void on_peer_found(const quillory_proto::relay::PeerFound& pf);
  void handle_relay_data(std::uint64_t session, std::span<const std::uint8_t> payload);
  boost::asio::awaitable<void> on_incoming_offer(const quillory_proto::relay::Incoming& in);
  boost::asio::awaitable<void> on_hello(const Endpoint& source, const quillory_proto::peer::Hello& h,
                                        std::optional<TailView> tail);
  void on_hello_ack(const Endpoint& source, const quillory_proto::peer::HelloAck& h, std::optional<TailView> tail);
  // Punches and their acknowledgements; returns the reply to send, if any.
  std::optional<Bytes> on_probe(const Endpoint& source, const quillory_proto::PeerMsg& msg);
  void queue_incoming(session::IncomingSession incoming);
  boost::asio::awaitable<void> send_v6_refusal(const ResponderRoute& route, std::uint64_t session);
  void deliver(std::uint64_t session, std::uint64_t counter, std::span<const std::uint8_t> ciphertext);
  // The payload of a Data datagram and the queue it goes to; nothing when
  // the session is unknown or the datagram does not open.
  std::optional<std::pair<types::QueueSender, Bytes>> open_data(std::uint64_t session, std::uint64_t counter,
                                                                std::span<const std::uint8_t> ciphertext);

  // Decides about a direct Hello for `session` from `source`. Caller holds
  // the inner lock and passes the locked state.
  HelloVerdict hello_gate(types::Inner& inner, std::uint64_t session, const Endpoint& source) const;
  // Checks an answer to an own connect and enters the session. Caller holds
  // the inner lock. True when an entry was made.
  bool complete_initiator(types::Inner& inner, std::uint64_t session, const quillory_proto::PublicKey& key,
                          const quillory_proto::Salt& salt, std::optional<TailView> tail, const AnswerRoute& route);
  // The Answer frame to the relay with this node's blob without tail.
  Bytes handshake_frame(const quillory_proto::Salt& salt, std::uint32_t self_id, const quillory_proto::Token& token,
                        std::uint64_t session) const;

  friend boost::asio::awaitable<void> recv_loop_on(std::weak_ptr<Node> weak, bool v6);
  friend class PendingHandshake;
  friend struct internal::InnerAccess;

  boost::asio::any_io_executor ex_;
  quillory_base::rt::Clock& clock_;
  const std::string device_name_;
  const Endpoint relay_addr_;
  const std::shared_ptr<UdpSocket> socket_;
  const std::shared_ptr<UdpSocket> socket6_;  // null without an IPv6 socket
  const bool primary_v6_;
  const std::shared_ptr<quillory_base::rt::Notify> id_changed_;
  const std::shared_ptr<quillory_base::rt::Notify> version_refused_;
  const crypto::Identity identity_;
  quillory_base::rt::Notify registration_wake_;

  mutable std::mutex inner_mu_;
  mutable types::Inner inner_;  // guarded by inner_mu_

  mutable std::mutex creds_mu_;
  RelayCreds creds_;  // guarded by creds_mu_

  mutable std::mutex mapped_mu_;
  std::optional<Endpoint> mapped_;  // guarded by mapped_mu_

  std::mutex heartbeat_mu_;
  quillory_base::rt::Task<void> heartbeat_;  // guarded by heartbeat_mu_

  std::mutex v6_send_mu_;  // held around a hop-limited IPv6 send; leaf lock
  std::shared_ptr<IncomingQueue> incoming_;

  std::atomic<std::uint16_t> register_version_{kRegisterVersion};
  // Cleared for good the first time the kernel refuses a segmented send.
  std::atomic<bool> gso_{true};
  candidates::QosMarker qos_;
  const config::NetworkMode network_mode_;
  const std::uint8_t max_version_;

  // The node's short tasks (punch bursts, session retirements); cancelled
  // when the node goes. Any thread spawns into it.
  quillory_base::rt::SharedTaskSet tasks_;

  // Declared last: cancelled first when the node goes.
  quillory_base::rt::Task<void> recv_task_;
  quillory_base::rt::Task<void> recv6_task_;
};

// The receive loop of the primary socket (v6 false) or of the IPv6 socket.
boost::asio::awaitable<void> recv_loop_on(std::weak_ptr<Node> weak, bool v6);

}  // namespace quillory_core::connection::node
